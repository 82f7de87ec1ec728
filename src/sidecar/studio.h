#pragma once

// The Studio process as the rest of the shell sees it: starting (or attaching to) a verified
// Studio and loading it into the main window, telling the splash page how that goes, checking
// that the Studio is still there, asking it about a meeting being recorded, and stopping the
// Studio child at exit.
//
// Threads: start_studio and report_studio_status may be called from any thread; the Studio
// start and the attach run on plain threads of their own, because they block on the Studio's
// answers. attach_studio, studio_is_alive, meeting_capture_state and wait_for_studio_ready block
// and must never run on the main thread. stop_studio_on_exit blocks until the child is gone; it
// is meant for the exit event and the restart before an update. A running child that a new start
// replaces, or one that did not become ready, is stopped and reaped on a thread of its own (the
// start thread for the latter).

#include "base/clock.h"
#include "base/process.h"
#include "base/result.h"
#include "base/set_once.h"
#include "framework/app_handle.h"
#include "base/host_context.h"
#include "sidecar/runtime_search.h"
#include "sidecar/studio_process.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

// What the Studio start, watch and stop take from outside the application. The defaults are the
// running process and the real clock; tests register a StudioStart with their own settings
// before the first start.
struct StudioSettings {
    HostContext host = HostContext::current();
    Clock* clock = &system_clock();
    // The tool that sends TERM to the child, looked up through PATH.
    std::string kill_program = "kill";
    // Where "tovan-node" may lie beside the running program.
    std::optional<std::filesystem::path> executable_folder = running_executable_folder();
    // Searched for "node" after PATH.
    std::vector<std::filesystem::path> node_system_folders = NodeSearch{}.system_folders;

    static std::optional<std::filesystem::path> running_executable_folder();
};

// Managed state with the Studio start's process-wide values, one per application so that every
// application (and every test) starts fresh. Registered on first use unless registered before.
class StudioStart {
public:
    explicit StudioStart(StudioSettings start_settings = {}) : settings(std::move(start_settings)) {}

    const StudioSettings settings;
    // True while a start thread runs; set only by the start_studio that finds it false.
    std::atomic<bool> STUDIO_STARTING{false};

    ChildStopTools stop_tools() const { return {settings.clock, settings.kill_program}; }

    // The last status reported to the splash page since the current start began, so that a
    // splash page that finishes loading after it was sent still shows it.
    struct ShownStatus {
        std::string message;
        bool is_error = false;
    };
    void remember_status(ShownStatus status);
    void forget_status();
    // Forgets the remembered status unless it is an error, which stays until the next start.
    void forget_progress_status();
    std::optional<ShownStatus> last_status() const;

private:
    mutable std::mutex m_status_mutex;
    std::optional<ShownStatus> m_last_status;
};

// The application's StudioStart, registered with default settings when none is. Null only after
// the application has ended.
std::shared_ptr<StudioStart> studio_start_state(const AppHandle& app);

// Starts the Studio start thread unless one runs; a start that arrives meanwhile is ignored, not
// queued. The thread attaches the main window to a verified Studio, starting one when none
// answers, or shows why it could not on the splash page.
void start_studio(AppHandle app);

// The body of the Studio start thread.
void run_studio_start(AppHandle app);

// Waits, probing every 250 ms, until the child proves its identity on the port. Fails with the
// sentence for the user when the child ends first, another program holds the port, or 90 s of
// the settings' clock pass.
// The child is the starting child of `process`; when the exit takes it the wait ends at once.
Status wait_for_studio_ready(StudioProcess& process, std::uint16_t port, const StudioSettings& settings);

// Shows the message on the splash page in the main window (as an error with "Try again" when
// is_error), through window.tovanStatus when the page defines it. Nothing without a main window.
void report_studio_status(const AppHandle& app, std::string_view message, bool is_error);

// Shows the last reported status again, when there is one: for a splash page that finished
// loading after the status was sent (the page's guard drops a status sent before its script
// ran, and an error would otherwise never show, nor its "Try again").
void replay_studio_status(const AppHandle& app);

// Loads the Studio's main page into the main window, with a fresh launch token when the Studio
// gives one, or shows the could-not-verify sentence when the Studio is not alive.
void attach_studio(const AppHandle& app);

// The body of the attach thread: attach_studio, then the handle is dropped.
void studio_attach_thread(AppHandle app);

// False when the held child has exited; otherwise whether the server on the Studio port proves
// its identity.
bool studio_is_alive(const AppHandle& app);

struct MeetingCaptureState {
    // None when the Studio's answer is unknown.
    std::optional<bool> recording;
    // Whether the Studio page is the one recording; meaningful only when recording is known.
    bool in_studio = false;

    bool operator==(const MeetingCaptureState&) const = default;
};

// Asks the Studio on the port whether a meeting is being recorded. Never fails: every problem
// gives recording unknown.
MeetingCaptureState meeting_capture_state(std::uint16_t port);

// Takes the held child, if any, and a child that a start is waiting for, and stops them while
// holding the StudioProcess lock; from then on no start starts or stores a child. Blocks until
// they are gone, and until every child that a start replaced or gave up on has been stopped too,
// each wait bounded.
void stop_studio_on_exit(const AppHandle& app);

// For a quit that must not wait for the stop (a second termination signal): SIGKILL to every
// Studio child the shell started, waiting at most 2 s for them to end. Does not take the
// StudioProcess lock, so it works while stop_studio_on_exit runs. Any thread.
void kill_studio_now(const AppHandle& app);

// The Studio as the shell's setup step and event handlers reach it. The program uses
// studio_control(), which is the functions above; tests of the handlers give their own.
// Every member may be called from any thread unless it says otherwise.
class StudioControl {
public:
    virtual ~StudioControl() = default;

    // Registers the managed state that holds the Studio child (none held yet).
    virtual void register_process(const AppHandle& app) = 0;
    // Starts the Studio start thread unless one runs; returns at once.
    virtual void start(AppHandle app) = 0;
    // Stops the Studio child the application holds, if any; blocks until it is gone.
    virtual void stop_on_exit(const AppHandle& app) = 0;
    // Shows the Studio start's last status on the splash page again.
    virtual void replay_status(const AppHandle& app) = 0;
    // Shows `message` on the splash page as an error, with "Try again", and keeps it for a
    // splash page that is still loading (report_studio_status).
    virtual void show_error(const AppHandle& app, std::string_view message) = 0;
    // Loads the Studio into the main window again (attach_studio). Blocks; never on the main
    // thread.
    virtual void attach(const AppHandle& app) = 0;
    // The Studio's answer about a meeting being recorded (meeting_capture_state). Blocks; never
    // on the main thread.
    virtual MeetingCaptureState meeting_state(std::uint16_t port) = 0;
    // Whether closing the main window must be left to the page: the Studio on `port` says a
    // meeting is being captured inside it. Blocks for as long as the Studio takes to answer;
    // never on the main thread.
    virtual bool close_needs_page(std::uint16_t port) = 0;
};

std::shared_ptr<StudioControl> studio_control();

} // namespace tovan
