#include "shell/callers.h"

#include <memory>
#include <string>

#include "shell/window_labels.h"

namespace tovan {
namespace {

constexpr std::string_view STUDIO_SCHEME = "http";
constexpr std::string_view STUDIO_HOST = "127.0.0.1";
constexpr std::string_view MAIN_PAGE_PATH = "/";
constexpr std::string_view PANEL_PAGE_PATH = "/panel";

bool is_page(std::string_view label, std::string_view expected_label, const Url& url, std::uint16_t port,
             std::string_view path)
{
    return label == expected_label && is_studio_origin(url, port) && url.pathname() == path;
}

// The guards' shared steps: port first, then the main-page check.
Status guard_main_page(const AppHandle& app, const CallerPage& caller, std::string_view refusal)
{
    std::uint16_t port = studio_port_of(app);
    // A caller whose address did not parse when the call arrived has no parsed URL and is refused
    // without any reparse.
    if (!caller.parsed || !is_studio_main_page(caller.label, *caller.parsed, port)) return fail(std::string(refusal));
    return {};
}

Result<std::filesystem::path> guard_main_page_with_data_dir(const AppHandle& app, const CallerPage& caller,
                                                            std::string_view refusal)
{
    // The data folder is asked for only after the caller passes; a failure there is passed on with
    // the framework's error text, not the refusal sentence.
    if (Status guarded = guard_main_page(app, caller, refusal); !guarded) return fail(guarded.error());
    return app.app_data_dir();
}

} // namespace

std::uint16_t studio_port_of(const AppHandle& app)
{
    // No StudioPort state yet yields null here, and so the port 0 that no page passes.
    std::shared_ptr<StudioPort> port = app.try_state<StudioPort>();
    return port ? port->value : 0;
}

bool is_studio_origin(const Url& url, std::uint16_t port)
{
    if (url.scheme() != STUDIO_SCHEME || !url.has_host()) return false;
    // Only the address the Studio listens on and proves itself at: "localhost" may resolve to
    // [::1] first, where another program may hold the same port.
    if (url.hostname() != STUDIO_HOST) return false;
    // Port 0 stands for "no Studio port known"; nothing may pass then, not even a page that
    // claims port 0 in its address.
    return port != 0 && url.port_number() == port;
}

bool is_studio_main_page(std::string_view label, const Url& url, std::uint16_t port)
{
    return is_page(label, main_window_label, url, port, MAIN_PAGE_PATH);
}

bool is_panel_page_url(std::string_view label, const Url& url, std::uint16_t port)
{
    return is_page(label, panel_window_label, url, port, PANEL_PAGE_PATH);
}

Result<Url> caller_url(const CallerPage& caller)
{
    // Prefers the parse made when the call arrived; only a caller without one is parsed again, and
    // the parser's failure is returned as it is.
    if (caller.parsed) return *caller.parsed;
    return parse_url(caller.url);
}

bool caller_is_studio(const AppHandle& app, const CallerPage& caller)
{
    // Unlike caller_url, this never reparses: a caller with no parsed URL is never the Studio.
    return caller.parsed && is_studio_main_page(caller.label, *caller.parsed, studio_port_of(app));
}

bool caller_is_panel(const AppHandle& app, const CallerPage& caller)
{
    return caller.parsed && is_panel_page_url(caller.label, *caller.parsed, studio_port_of(app));
}

Status guard_microphone_caller(const AppHandle& app, const CallerPage& caller)
{
    return guard_main_page(app, caller, "Only the Tovan Studio page can use the microphone.");
}

Result<std::filesystem::path> guard_notify_caller(const AppHandle& app, const CallerPage& caller)
{
    return guard_main_page_with_data_dir(app, caller, "Only the Tovan Studio page can post notifications.");
}

Status guard_update_caller(const AppHandle& app, const CallerPage& caller)
{
    return guard_main_page(app, caller, "Only the Tovan Studio page can ask for updates.");
}

Result<std::filesystem::path> guard_confirm_caller(const AppHandle& app, const CallerPage& caller)
{
    return guard_main_page_with_data_dir(app, caller, "Only the Tovan Studio page can ask for this.");
}

} // namespace tovan
