#pragma once

// What the shell does when the engine process behind one of its windows ends (a crash, the
// system's out-of-memory killer, the engine ending it): the window would otherwise stay blank
// and frozen for good.
//
// - The main window loads the page it showed again: the Studio page, or the splash page while
//   the Studio is not shown. After three ends within a minute it stops doing so and shows the
//   splash page's error with "Try again", whose load lets it reload again.
// - The panel is hidden and dropped; its next show builds it afresh.
// - A popup is closed. It shares the main window's process, so a page in it that brings the
//   process down would bring the main window down again with every reload; its opener may open
//   it again.
//
// The handler runs on the main thread; what it does to the windows it leaves for a later turn of
// the main loop, never from inside the engine's report of the end.

#include <deque>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "framework/app_handle.h"
#include "framework/events.h"
#include "framework/window.h"
#include "main/shell_services.h"

namespace tovan {

// The sentence the splash page shows when the main window's page stopped being reloaded.
inline constexpr std::string_view main_page_gave_up_message =
    "The page in the Tovan window stopped working three times within a minute, so Tovan stopped "
    "reloading it. Press Try again.";

// Managed state: the ends of the main window's page within the last minute. Any thread.
class MainPageEnds {
public:
    enum class Step {
        // Load the page again.
        Reload,
        // The third end within a minute: show the error instead.
        GiveUp,
        // Given up before; nothing is loaded until "Try again".
        StayGivenUp,
    };

    // Notes an end at `now` (on the shell's clock) and answers what to do.
    Step note_end(Instant now);
    // "Try again" was pressed: the next end reloads again, counted afresh.
    void resume();

private:
    std::mutex m_mutex;
    std::deque<Instant> m_recent;
    bool m_given_up = false;
};

// The framework's report that the engine process behind `window` ended. Main thread.
void handle_web_process_end(const ShellServices& services, const Window& window, const WindowEvent& event);

// Reloads resume: called when the splash page's "Try again" loads in the main window.
void resume_main_page_reloads(const AppHandle& app);

} // namespace tovan
