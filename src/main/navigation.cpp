/*
 * Builds the navigation and new-window handlers of the shell's windows. The main window's
 * window.open makes a popup: it gets a label from the Popups counter, starts on about:blank, and
 * has a navigation handler that shares PopupFlags with a watchdog thread. The popup's first real
 * navigation settles it: an inside page is shown and then navigates like the main window, while
 * any other address closes it. The watchdog closes a popup still unsettled after the delay. Closes
 * run through close_window_later, off the main thread.
 */
#include "main/navigation.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/thread.h"
#include "base/url.h"
#include "framework/assets.h"
#include "shell/callers.h"
#include "main/links.h"
#include "shell/window_labels.h"

namespace tovan {
namespace {

constexpr auto POPUP_WATCHDOG_DELAY = std::chrono::seconds(120);
constexpr std::string_view POPUP_TITLE = "Tovan";
constexpr std::string_view PANEL_PAGE_PATH = "/panel";

// Inside loads; Browser opens in the browser; both Browser and Blocked refuse.
bool load_or_send_away(const Url& url, std::uint16_t port)
{
    // Every enumerator is handled; the return after the switch covers values outside the enum.
    switch (classify_link(url, port)) {
    case LinkClass::Inside:
        return true;
    case LinkClass::Browser:
        open_externally(url);
        return false;
    case LinkClass::Blocked:
        return false;
    }
    return false;
}

// For windows that keep their page: a browser address still opens in the browser.
void open_if_browser_link(const Url& url, std::uint16_t port)
{
    if (classify_link(url, port) == LinkClass::Browser) open_externally(url);
}

WindowConfig popup_config(const std::string& label, const NewWindowRequest& request)
{
    WindowConfig config;
    config.label = label;
    // The popup starts blank; settle_popup lets this page load without settling.
    config.url = "about:blank";
    config.title = std::string(POPUP_TITLE);
    // The size is set only when the request gave one; the position is copied as given.
    if (request.size) {
        config.width = request.size->width;
        config.height = request.size->height;
    }
    config.position = request.position;
    return config;
}

std::shared_ptr<Popups> popups(const AppHandle& app) { return app.state_or_default<Popups>(); }

std::string popup_label(std::uint32_t number) { return std::string(popup_label_prefix) + std::to_string(number); }

std::string take_popup_label(const AppHandle& app)
{
    std::shared_ptr<Popups> state = popups(app);
    // fetch_add returns the old value: with the counter at 0, the label is "popup-1" and the
    // counter becomes 1. Without managed state the number is 0.
    return popup_label(state ? state->POPUP_COUNTER.fetch_add(1) + 1 : 0);
}

std::optional<Window> build_popup(const AppHandle& app, const NewWindowRequest& request, std::uint16_t port,
                                  Clock& clock)
{
    std::string label = take_popup_label(app);
    // Owned jointly by the navigation handler and the watchdog, so either can outlive the other.
    auto flags = std::make_shared<PopupFlags>();
    Result<Window> popup = WindowBuilder(app, popup_config(label, request))
                               .opener(request)
                               .on_navigation(popup_navigation_handler(app, label, flags, port))
                               .on_new_window(deny_new_window_handler(port))
                               .build();
    // A failed build starts no watchdog; the label is still used up.
    if (!popup) return std::nullopt;
    // `clock` is captured by reference, so it must outlive the watchdog's 120-second sleep.
    spawn_thread_or_die("popup-watchdog", [app, label, flags, &clock] { popup_watchdog(app, label, flags, clock); });
    return std::move(popup).value();
}

// A popup's first real navigation, or a follow-up before it settled.
bool settle_popup(const AppHandle& app, const std::string& label, PopupFlags& flags, const Url& url, std::uint16_t port)
{
    // The popup's own blank start loads and leaves it unsettled.
    if (url.scheme() == "about" && url.pathname() == "blank") return true;
    // Any other about: page or an app asset settles the popup and closes it.
    if (url.scheme() == "about" || is_app_asset_url(url)) {
        flags.settled = true;
        close_window_later(app, label);
        return false;
    }
    switch (classify_link(url, port)) {
    case LinkClass::Inside:
        // Once `inside` is set, popup_navigation_handler stops calling this function.
        flags.inside = true;
        flags.settled = true;
        // A window that cannot be found is skipped; the load is still allowed.
        if (std::optional<Window> popup = app.get_window(label)) {
            (void)popup->show();
            (void)popup->set_focus();
        }
        return true;
    case LinkClass::Browser:
        // Only the navigation that settles the popup hands the address on, so it reaches the
        // browser once however often the page retries.
        if (!flags.settled.exchange(true)) open_externally(url);
        break;
    case LinkClass::Blocked:
        flags.settled = true;
        break;
    }
    // Both Browser and Blocked end with the popup closed.
    close_window_later(app, label);
    return false;
}

} // namespace

NavigationHandler main_navigation_handler(std::uint16_t port)
{
    // Text that does not parse as a URL is refused.
    return [port](const std::string& text) {
        Result<Url> url = parse_url(text);
        return url && load_or_send_away(*url, port);
    };
}

NewWindowHandler main_new_window_handler(AppHandle app, std::uint16_t port, Clock& clock)
{
    return [app = std::move(app), port, &clock](const std::string& text,
                                                const NewWindowRequest& request) -> std::optional<Window> {
        Result<Url> url = parse_url(text);
        if (!url) return std::nullopt;
        // Browser addresses open outside and Blocked ones are dropped; neither gets a popup.
        if (classify_link(*url, port) != LinkClass::Inside) {
            open_if_browser_link(*url, port);
            return std::nullopt;
        }
        return build_popup(app, request, port, clock);
    };
}

NewWindowHandler deny_new_window_handler(std::uint16_t port)
{
    return [port](const std::string& text, const NewWindowRequest&) -> std::optional<Window> {
        if (Result<Url> url = parse_url(text)) open_if_browser_link(*url, port);
        return std::nullopt;
    };
}

NavigationHandler panel_navigation_handler(AppHandle app, std::function<void(const AppHandle&)> hide_panel,
                                           std::function<void(const AppHandle&)> show_main_window, std::uint16_t port)
{
    return [app = std::move(app), hide_panel = std::move(hide_panel), show_main_window = std::move(show_main_window),
            port](const std::string& text) {
        Result<Url> url = parse_url(text);
        if (!url) return false;
        // Only the exact "/panel" path keeps loading in the panel. Any other Studio page hides the
        // panel and brings the main window forward.
        if (is_studio_origin(*url, port)) {
            if (url->pathname() == PANEL_PAGE_PATH) return true;
            hide_panel(app);
            show_main_window(app);
            return false;
        }
        open_if_browser_link(*url, port);
        return false;
    };
}

NavigationHandler popup_navigation_handler(AppHandle app, std::string label, std::shared_ptr<PopupFlags> flags,
                                           std::uint16_t port)
{
    return [app = std::move(app), label = std::move(label), flags = std::move(flags), port](const std::string& text) {
        Result<Url> url = parse_url(text);
        if (!url) return false;
        // After an inside page, the popup follows the main window's rules.
        if (flags->inside) return load_or_send_away(*url, port);
        return settle_popup(app, label, *flags, *url, port);
    };
}

void popup_watchdog(AppHandle app, std::string label, std::shared_ptr<PopupFlags> flags, Clock& clock)
{
    clock.sleep_for(POPUP_WATCHDOG_DELAY);
    // A popup that settled in time, including one kept as inside, is left alone.
    if (!flags->settled) close_window_later(app, std::move(label));
}

void close_window_later(const AppHandle& app, std::string label)
{
    // Runs on a new thread because close_window_by_label waits for the main thread, where the
    // handlers run.
    spawn_thread_or_die("close-window", [app, label = std::move(label)] { close_window_by_label(app, label); });
}

void close_window_by_label(const AppHandle& app, const std::string& label)
{
    // A label with no window does nothing.
    if (std::optional<Window> window = app.get_window(label)) (void)window->close();
}

std::string next_popup_label(const AppHandle& app)
{
    std::shared_ptr<Popups> state = popups(app);
    // Reads without raising the counter; it matches take_popup_label's result only if no popup is
    // taken in between.
    return popup_label(state ? state->POPUP_COUNTER.load() + 1 : 0);
}

} // namespace tovan
