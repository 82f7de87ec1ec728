#pragma once

#include <string_view>

namespace tovan {

// The host of the product's web app, where the desktop sign-in pages live.
inline constexpr std::string_view WEB_APP_HOST = "app.tovan.app";

} // namespace tovan
