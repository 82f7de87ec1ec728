/*
 * Turns a configured window URL into the address the web view loads. A URL with a scheme is kept
 * whole, and anything else becomes a path on the built-in asset origin.
 */
#include "framework/window_config.h"

#include <cctype>

#include "framework/assets.h"

namespace tovan {

namespace {

// A URL scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
bool has_scheme(std::string_view url)
{
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (std::isalpha(static_cast<unsigned char>(url[0])) == 0) return false;
    for (char c : url.substr(0, colon)) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

} // namespace

std::string resolve_window_url(std::string_view url)
{
    if (has_scheme(url)) return std::string(url);
    while (!url.empty() && url.front() == '/') url.remove_prefix(1);
    return std::string(APP_ASSET_SCHEME) + "://" + std::string(APP_ASSET_HOST) + "/" + std::string(url);
}

} // namespace tovan
