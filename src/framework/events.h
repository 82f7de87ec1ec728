#pragma once

// Events that the framework hands to the application's handlers. Every handler is called on the
// main thread, one event at a time, in the order in which the events happened.

#include <string>

#include "framework/geometry.h"

namespace tovan {

enum class RunEventKind {
    // The event loop runs and the setup hook has returned.
    Ready,
    // The user activated the application again (a second start, a launcher click).
    Reopen,
    // The event loop is about to end; no handler is called after this one.
    Exit,
};

struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    // Reopen: whether any window was visible at that moment.
    bool has_visible_windows = false;
    // Exit: the code the loop ends with.
    int exit_code = 0;
};

enum class PageLoadPhase { Started, Finished };

struct PageLoadEvent {
    PageLoadPhase phase = PageLoadPhase::Started;
    std::string url;
};

enum class WindowEventKind {
    Focused,
    Resized,
    CloseRequested,
    Destroyed,
    // The engine process behind the window's web view has ended: the page is gone and the web
    // view shows nothing until it loads a page again (which starts a new process).
    WebProcessEnded,
};

// Why a web view's engine process ended.
enum class WebProcessEnd {
    // It crashed, or was killed from outside (a signal, the system's out-of-memory killer).
    Crashed,
    // The engine ended it for using too much memory.
    ExceededMemoryLimit,
    // The application asked the engine to end it.
    EndedByApplication,
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Focused;
    // Focused: whether the window gained (true) or lost (false) the focus.
    bool focused = false;
    // Resized: the new outer size.
    PhysicalSize size;
    // WebProcessEnded: why.
    WebProcessEnd process_end = WebProcessEnd::Crashed;

    // CloseRequested: keep the window; the handler decides what happens instead.
    void prevent_close() { m_close_prevented = true; }
    bool close_prevented() const { return m_close_prevented; }

private:
    bool m_close_prevented = false;
};

// An item of the application menu or of a menu-bar item's menu was chosen.
struct MenuEvent {
    std::string id;
};

} // namespace tovan
