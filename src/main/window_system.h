#pragma once

// The window system the tovan program runs on: the framework's default backend when the build
// has one. The build picks the source file that answers this.

#include <memory>

#include "base/result.h"
#include "framework/backend.h"

namespace tovan {

// Opens the window system; fails when it cannot (no display, say) or the build has none.
Result<std::unique_ptr<Backend>> open_window_system();

} // namespace tovan
