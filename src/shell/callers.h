#pragma once

// Who is calling: every command body but the folder picker checks the calling web view's label
// and current page against the Studio's origin on the port in use, and the Studio's main page
// ("/") or panel page ("/panel").
//
// URLs are compared as the web view's URL parser writes them: scheme and host in lower case,
// IPv4 hosts in dotted decimal (so "127.1" and "0x7f.1" are "127.0.0.1"), a scheme's default port
// dropped. Only "127.0.0.1" counts as the Studio's host: the Studio listens there alone, while
// "localhost" may resolve to [::1], where any local user may listen on the Studio's port.
//
// Threads: the pure checks run anywhere. The checks that take a calling window ask it for its
// URL on the main thread (at once when already there), so they may run in a task or on the main
// thread, never on a thread the main thread waits for.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "framework/app_handle.h"
#include "framework/window.h"

namespace tovan {

// The Studio port chosen at start-up, registered once by the setup step before any page can
// call, and never changed.
struct StudioPort {
    std::uint16_t value = 0;
};

// The registered Studio port, or 0 (which no page passes) while none is registered.
std::uint16_t studio_port_of(const AppHandle& app);

bool is_studio_origin(const Url& url, std::uint16_t port);
bool is_studio_main_page(std::string_view label, const Url& url, std::uint16_t port);
bool is_panel_page_url(std::string_view label, const Url& url, std::uint16_t port);

// False as well when the window cannot say which page it shows.
bool caller_is_studio(const AppHandle& app, const Window& caller);
bool caller_is_panel(const AppHandle& app, const Window& caller);

// The guards of the features that only the Studio's main page may use. Each refuses with its
// own sentence, or with the framework's error text when the window cannot say which page it
// shows (or, for the two that answer the application data folder, when there is none).
Status guard_microphone_caller(const AppHandle& app, const Window& caller);
Result<std::filesystem::path> guard_notify_caller(const AppHandle& app, const Window& caller);
Status guard_update_caller(const AppHandle& app, const Window& caller);
Result<std::filesystem::path> guard_confirm_caller(const AppHandle& app, const Window& caller);

// The calling window's current page. Fails with the framework's error text, or says that the
// page's address is not a URL.
Result<Url> caller_url(const Window& caller);

} // namespace tovan
