#pragma once

// Who is calling: every command body but the folder picker checks the calling page's window
// label and address against the Studio's origin on the port in use, and the Studio's main page
// ("/") or panel page ("/panel").
//
// The page judged is the one that made the call, as the bridge saw it when the call arrived
// (`CommandCall::caller_page`), not the one the window shows when the check runs: a page loaded
// in between did not make the call and cannot lend it its rights, and a call its page made stays
// that page's call.
//
// URLs are compared as the web view's URL parser writes them: scheme and host in lower case,
// IPv4 hosts in dotted decimal (so "127.1" and "0x7f.1" are "127.0.0.1"), a scheme's default port
// dropped. Only "127.0.0.1" counts as the Studio's host: the Studio listens there alone, while
// "localhost" may resolve to [::1], where any local user may listen on the Studio's port.
//
// Threads: every check runs on any thread and waits for none.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "framework/app_handle.h"
#include "framework/command.h"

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

bool caller_is_studio(const AppHandle& app, const CallerPage& caller);
bool caller_is_panel(const AppHandle& app, const CallerPage& caller);

// The guards of the features that only the Studio's main page may use. Each refuses with its
// own sentence, or, for the two that answer the application data folder, with the framework's
// error text when there is none.
Status guard_microphone_caller(const AppHandle& app, const CallerPage& caller);
Result<std::filesystem::path> guard_notify_caller(const AppHandle& app, const CallerPage& caller);
Status guard_update_caller(const AppHandle& app, const CallerPage& caller);
Result<std::filesystem::path> guard_confirm_caller(const AppHandle& app, const CallerPage& caller);

// The calling page's URL; fails with the URL parser's sentence when its address is no URL.
Result<Url> caller_url(const CallerPage& caller);

} // namespace tovan
