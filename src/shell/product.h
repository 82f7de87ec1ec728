#pragma once

// The product's fixed names and addresses. Every part of the program that names the product,
// its identifier or one of its web addresses takes the value from here, so that the data
// folders, the per-user socket, the messages for the user and the splash page always agree.

#include <string_view>

namespace tovan {

inline constexpr std::string_view PRODUCT_NAME = "Tovan";
inline constexpr std::string_view PRODUCT_VERSION = "0.1.12";

// The reverse-domain identifier: the application's data and log folders, the instance socket,
// the desktop-action file and the login item are named after it.
inline constexpr std::string_view BUNDLE_IDENTIFIER = "app.tovan.desktop";

// The product's web site as a bare host name, the way sentences for the user name it.
inline constexpr std::string_view PRODUCT_WEB_SITE = "tovan.app";
// Where a user gets the application; messages that send the user there end with it.
inline constexpr std::string_view PRODUCT_DOWNLOAD_PAGE = "https://tovan.app/download";
// The product's web app, where the desktop sign-in pages live.
inline constexpr std::string_view WEB_APP_HOST = "app.tovan.app";

// The update manifest; releases listed there are signed with the key below.
inline constexpr std::string_view UPDATE_ENDPOINT = "https://tovan.app/updates/latest.json";
// The minisign public-key file (its comment line and key line) in base64. Only the public half
// is part of the program; release packages are signed with the secret half elsewhere.
inline constexpr std::string_view UPDATER_PUBLIC_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0E4Rjg4MkRDQjZDRjY3OApSV1I0OW16TExZaVBP"
    "aTVEbmxnNjVUWlkvT3RZY05DU2xxbFJZN0x3ZmdBTnVVNFJjMjZJYys2NAo=";

// The Node.js project's downloads, for users whose Node.js is missing or too old.
inline constexpr std::string_view NODE_DOWNLOAD_PAGE = "https://nodejs.org/en/download";

} // namespace tovan
