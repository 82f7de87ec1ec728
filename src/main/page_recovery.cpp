/*
 * Decides what happens when the engine process behind a window ends, choosing by the window's
 * label: the main window reloads a page, the panel is discarded and a popup window is closed. For
 * the main window, MainPageEnds counts the ends that fall within a sliding minute, guarded by its
 * mutex, and answers Reload, GiveUp or StayGivenUp. The Try again path calls
 * resume_main_page_reloads, which clears that count. Window changes are posted to the
 * application's loop instead of being made inside the report.
 */
#include "main/page_recovery.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/url.h"
#include "framework/context.h"
#include "framework/window_config.h"
#include "shell/callers.h"
#include "shell/window_labels.h"

namespace tovan {

namespace {

using namespace std::chrono_literals;

// Ends at least this old are dropped before the count, so with ends at 0s, 30s and 60s the one at
// 0s is gone and the third still reloads.
constexpr auto end_window = 60s;
// Counted with the new end included: ends at 0s, 30s and 59s give up on the third.
constexpr std::size_t ends_before_giving_up = 3;

const char* end_text(WebProcessEnd end)
{
    switch (end) {
    case WebProcessEnd::Crashed:
        return "the web process crashed";
    case WebProcessEnd::ExceededMemoryLimit:
        return "the web process used too much memory";
    case WebProcessEnd::EndedByApplication:
        return "the web process was ended";
    }
    // Reached only for a value outside the listed enumerators, since the switch has no default.
    return "the web process ended";
}

void log_page_end(const std::string& text) { log_line(LogLevel::Warning, log_prefix::shell, text); }

// The main window's first page, the splash page, as its configuration entry names it.
std::string splash_page_url(const AppHandle& app)
{
    for (const WindowConfig& entry : app.config().windows) {
        // The first entry with the main label wins.
        if (entry.label == main_window_label) return resolve_window_url(entry.url);
    }
    // Used when the configuration lists no main window.
    return resolve_window_url("index.html");
}

// The Studio page the window showed, or the splash page when it showed none.
std::string page_to_reload(const Window& main)
{
    const AppHandle& app = main.app();
    if (Result<std::string> shown = main.url()) {
        Result<Url> url = parse_url(*shown);
        // A URL that cannot be read, cannot be parsed or lies off the Studio origin at the app's
        // Studio port falls back to the splash page.
        if (url && is_studio_origin(*url, studio_port_of(app))) return *shown;
    }
    return splash_page_url(app);
}

void recover_main_window(const ShellServices& services, const Window& main, WebProcessEnd end)
{
    const AppHandle& app = main.app();
    std::shared_ptr<MainPageEnds> ends = app.state_or_default<MainPageEnds>();
    // Without the managed state the end is neither counted nor logged.
    if (!ends) return;
    const std::string what = std::string("the main window's page ended (") + end_text(end) + ")";
    switch (ends->note_end(services.clock->now())) {
    case MainPageEnds::Step::Reload: {
        log_page_end(what + "; reloading it");
        std::string target = page_to_reload(main);
        // The window and target are captured by value for the later turn of the loop, and the
        // navigation's result is ignored.
        app.post([main, target] { (void)main.navigate(target); });
        return;
    }
    case MainPageEnds::Step::GiveUp: {
        log_page_end(what + " for the third time within a minute; showing the error page");
        std::string splash = splash_page_url(app);
        // The splash page shows the error it is handed while it loads, once its script runs.
        app.post([main, splash, studio = services.studio] {
            // With no Studio control the splash page loads without an error handed to it.
            if (studio) studio->show_error(main.app(), main_page_gave_up_message);
            (void)main.navigate(splash);
        });
        return;
    }
    case MainPageEnds::Step::StayGivenUp:
        log_page_end(what + "; it is not reloaded until Try again");
        return;
    }
}

} // namespace

// Trims old ends from the front, then records this one. For example, ends at 10s and 40s followed
// by one at 65s drop the 10s entry and leave two, so the answer is Reload.
MainPageEnds::Step MainPageEnds::note_end(Instant now)
{
    std::lock_guard lock(m_mutex);
    if (m_given_up) return Step::StayGivenUp;
    while (!m_recent.empty() && now - m_recent.front() >= end_window) m_recent.pop_front();
    m_recent.push_back(now);
    if (m_recent.size() < ends_before_giving_up) return Step::Reload;
    m_given_up = true;
    // While given up no ends are recorded, so counting starts from empty after resume.
    m_recent.clear();
    return Step::GiveUp;
}

void MainPageEnds::resume()
{
    std::lock_guard lock(m_mutex);
    m_given_up = false;
    m_recent.clear();
}

void handle_web_process_end(const ShellServices& services, const Window& window, const WindowEvent& event)
{
    const std::string& label = window.label();
    if (label == main_window_label) {
        recover_main_window(services, window, event.process_end);
        return;
    }
    if (label == panel_window_label) {
        log_page_end(std::string("the panel's page ended (") + end_text(event.process_end) +
                     "); the panel is built afresh on its next show");
        // With no panel control the end is only logged.
        if (services.panel) services.panel->discard(window.app());
        return;
    }
    // A label that matches none of the three kinds is ignored.
    if (label.starts_with(popup_label_prefix)) {
        log_page_end("the page of the window " + label + " ended (" + end_text(event.process_end) + "); closing it");
        // The close runs on a later turn of the loop, and its result is ignored.
        window.app().post([window] { (void)window.close(); });
    }
}

void resume_main_page_reloads(const AppHandle& app)
{
    // Does nothing when the state cannot be had.
    if (std::shared_ptr<MainPageEnds> ends = app.state_or_default<MainPageEnds>()) ends->resume();
}

} // namespace tovan
