#pragma once

// Runs the real tovan program on the shared X display, in folders of its own, with the stand-in
// Studio on a port of its own, and reads what the test can observe from outside: the stand-in's
// record of what it served and what its pages reported, and screenshots of the shell's window.
// It drives the shell from outside too: commands queued for the stand-in's pages to call, and
// keys sent to the shell's windows.

#include "../base/scratch_folder.h"
#include "base/process.h"
#include "base/result.h"
#include "private_bus.h"
#include "process_table.h"
#include "shell_launch.h"
#include "shown_window.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::e2e {

// Shared with the benchmarks.
using launch::free_port;
using launch::invoke_command;
using launch::process_alive;
using launch::standin_get;
using launch::standin_invoke;
using launch::standin_invoke_raw;
using launch::standin_log;
using launch::standin_log_in_order;
using launch::standin_outcome;
using launch::standin_post;
using launch::studio_processes;
using launch::wait_for;
using launch::wait_for_page;

struct Rgb {
    int red;
    int green;
    int blue;
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& rgb);

// A screenshot of one window, taken by the "import" tool: of the X window on X11, of the part of
// the screen where the compositor shows the window's contents under Wayland.
class Screenshot {
public:
    static Result<Screenshot> of(const ShownWindow& window);
    Screenshot(Screenshot&& other) noexcept;
    Screenshot& operator=(Screenshot&& other) noexcept;
    ~Screenshot();

    int width() const;
    int height() const;
    Rgb at(int x, int y) const;
    bool contains(Rgb colour) const;
    // Same size and, in every pixel, no channel more than `tolerance` apart. Scaled pictures
    // may come out one step apart between two renderings of the same page.
    bool same_pixels(const Screenshot& other, int tolerance = 0) const;

private:
    explicit Screenshot(GdkPixbuf* pixbuf) : m_pixbuf(pixbuf) {}
    GdkPixbuf* m_pixbuf;
};

// Has a page of the stand-in ("/" or "/panel") go to the address `to` when it next asks for its
// queue.
Status standin_navigate(std::uint16_t port, std::string_view page, std::string_view to);
// Has a page of the stand-in ("/" or "/panel") add a frame whose address is `src` when it next
// asks for its queue.
Status standin_frame(std::uint16_t port, std::string_view page, std::string_view src);
// Has a page of the stand-in ("/" or "/panel") run the hostile page's script with the query
// (suite=...) inside itself when it next asks for its queue.
Status standin_hostile(std::uint16_t port, std::string_view page, std::string_view query);
// Changes the stand-in's answers (POST /standin/state: recording, inStudio, busy, reason, busyReply).
Status standin_set_state(std::uint16_t port, const nlohmann::json& changes);

// One run of the tovan program. The folders, the port and the session bus are the session's; a
// later run of the same session is a second start of the same user's shell. The session bus is
// a bus of the session's own on which no service can be started, so that nothing installed on
// the machine answers the shell; a test that plays a desktop service gives the shell its own bus.
class ShellSession {
public:
    ShellSession();
    // Fails the running test on each ThreadSanitizer report the runs wrote.
    ~ShellSession();
    ShellSession(const ShellSession&) = delete;
    ShellSession& operator=(const ShellSession&) = delete;

    std::uint16_t port() const { return m_port; }
    const std::filesystem::path& folder() const { return m_scratch.path(); }

    // Starts tovan with the arguments; `extra` adds or replaces environment variables.
    Result<Process> start(const std::vector<std::string>& arguments,
                          const std::vector<EnvironmentChange>& extra = {}) const;
    // A run of tovan showing the Studio's main page, and the stand-in Studio's process.
    struct StudioShell {
        Process shell;
        pid_t studio_pid = 0;
    };
    // Starts tovan and waits at most `limit` until the Studio's main page reported ready; a run
    // that does not get there is ended, and the error holds what the shell said.
    Result<StudioShell> start_to_main_page(const std::vector<std::string>& arguments,
                                           const std::vector<EnvironmentChange>& extra,
                                           std::chrono::milliseconds limit) const;
    // The same with another build of the program, such as an installed copy.
    Result<Process> start_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  const std::vector<EnvironmentChange>& extra = {}) const;
    // A program for QMP_NODE that runs the pinned Node.js, but answers "--version" only once
    // release_node() was called (or after nine seconds, within the shell's limit for the answer),
    // so that a test can hold the shell's start until its splash page has loaded.
    Result<std::string> held_node() const;
    void release_node() const;
    // A visible window of the process; none while it has none.
    std::optional<ShownWindow> visible_window(pid_t pid) const;
    // What the runs wrote on their standard error, for failure messages.
    std::string output() const;

private:
    ScratchFolder m_scratch;
    std::uint16_t m_port;
    std::optional<launch::PrivateBus> m_bus;
};

// The ThreadSanitizer reports in a program's output that count against it: all but the one
// that JavaScriptCore's collector signal causes in the uninstrumented library.
std::vector<std::string> unexpected_thread_reports(std::string_view output);

// The lines of a program's output in which GTK, GDK or GLib report a failed assertion or warn.
std::vector<std::string> toolkit_warnings(std::string_view output);

// Waits at most `limit` for the process to end; none when it still runs then.
std::optional<ExitStatus> wait_for_exit(Process& process, std::chrono::milliseconds limit);

// Ends a process the test started and that is still running, by its pid, and reaps it.
void kill_and_reap(Process& process);

} // namespace tovan::e2e
