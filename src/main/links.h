#pragma once

// The link policy: for any URL a web view is about to load or open, whether it loads inside,
// goes to the user's browser, or goes nowhere; and the opening of URLs in the browser.
//
// All functions are pure except open_externally, and any thread may call them.

#include <cstdint>
#include <string>

#include "base/url.h"

namespace tovan {

enum class LinkClass {
    Inside = 0,  // load in the web view
    Browser = 1, // open in the user's browser, do not load
    Blocked = 2, // load nowhere
};

// The URL's host in ASCII lower case with one trailing "." removed; empty without a host.
// IPv6 hosts keep their brackets ("[::1]").
std::string normalized_host(const Url& url);

// `port` is the Studio port. Only http://127.0.0.1:<port> loads inside (its checkout pages go to
// the browser). Every other loopback name ("localhost", "[::1]", either with a trailing dot) is
// blocked whatever its port: on the Studio's port it may be another program passing for the
// Studio, since "localhost" may resolve to [::1] first.
LinkClass classify_link(const Url& url, std::uint16_t port);

// The web app's pages that start a desktop sign-in: https on the web app host, no port or
// credentials, path "/oauth/authorize" or "/desktop/open-studio"; any query.
bool is_web_app_sign_in_url(const Url& url);

// Opens the URL with the desktop's URL tool and does not wait for it. When the environment
// variable TOVAN_DESKTOP_OPEN_LOG is set (to anything, read on every call), the URL is instead
// appended as one line to the file it names: a sign-in URL without its query and fragment,
// any other URL in full. Failures are ignored: nothing is reported.
void open_externally(const Url& url);

} // namespace tovan
