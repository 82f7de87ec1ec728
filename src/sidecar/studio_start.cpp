#include "sidecar/studio.h"

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "framework/context.h"
#include "framework/paths.h"
#include "framework/window.h"
#include "shell/callers.h"
#include "shell/page_call.h"
#include "shell/window_labels.h"
#include "sidecar/start_rules.h"
#include "sidecar/studio_identity.h"
#include "sidecar/studio_launch.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tovan {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Never shown: the start ends without a word once the quit has begun.
constexpr const char* quitting_message = "Tovan is quitting.";

StudioProbe probe_port(std::uint16_t port, const HostContext& host)
{
    return verify_studio_identity(port, resolve_data_folder(host));
}

// A held child that has ended (or that the system cannot tell about) is let go before the port
// is probed, so that a new child can take its place.
void release_dead_child(const AppHandle& app)
{
    auto process = app.try_state<StudioProcess>();
    if (!process) return;
    process->with_child([](std::optional<Process>& child) {
        if (child && !studio_child_running(*child)) child.reset();
    });
}

// A child taken out of StudioProcess (one a new child replaces) is stopped and reaped on a
// thread of its own: the start does not wait for it, and it does not linger as a zombie until the
// shell exits. It is already counted as being stopped; the count ends with its stop. Should the
// thread not start, it is stopped on this thread instead.
void stop_replaced_child(const std::shared_ptr<StudioProcess>& process, Process child, const ChildStopTools& tools)
{
    // As long as the Studio gets at exit.
    constexpr std::uint64_t replaced_grace_seconds = 5;
    auto held = std::make_shared<Process>(std::move(child));
    auto stop = [process, held, tools] {
        stop_studio_child(*held, replaced_grace_seconds, tools);
        process->child_stop_ended();
    };
    if (!spawn_detached_thread("", stop)) stop();
}

std::shared_ptr<StudioProcess> studio_process(const AppHandle& app)
{
    // The setup step registers StudioProcess; registering it here as well means a child is always
    // kept where the exit finds it.
    return app.state_or_default<StudioProcess>();
}

// Stops the starting child when the start gives up on it, also when the start ends by an
// exception; nothing when it was stored or the exit took it.
class StartingChildStop {
public:
    StartingChildStop(std::shared_ptr<StudioProcess> process, ChildStopTools tools)
        : m_process(std::move(process)), m_tools(std::move(tools))
    {}
    ~StartingChildStop()
    {
        try {
            stop_now();
        } catch (...) {
            // Nothing more can be done for it here; the exit still counts it as being stopped.
        }
    }
    StartingChildStop(const StartingChildStop&) = delete;
    StartingChildStop& operator=(const StartingChildStop&) = delete;

    void stop_now()
    {
        constexpr std::uint64_t failed_start_grace_seconds = 2;
        auto child = m_process->take_starting_child_to_stop();
        if (!child) return;
        stop_studio_child(*child, failed_start_grace_seconds, m_tools);
        m_process->child_stop_ended();
    }

private:
    std::shared_ptr<StudioProcess> m_process;
    ChildStopTools m_tools;
};

// The log may hold what the Studio prints (tokens, paths, the user's text), so it and its folder
// are the user's alone; an earlier start's wider modes are tightened here, at every start.
std::optional<fs::path> prepare_log_path(const AppHandle& app)
{
    auto folder = app.app_log_dir();
    if (!folder) return std::nullopt;
    if (Status made = make_own_folder(*folder); !made) return std::nullopt;
    fs::path log = *folder / "studio.log";
    const char* refused = nullptr;
    if (path_is_symlink(log))
        refused = "is a symbolic link";
    else if (path_exists(log) && !path_is_regular_file(log))
        refused = "is not a regular file";
    if (refused) {
        log_line(LogLevel::Warning, log_prefix::shell,
                 "the Studio's output is not kept: \"" + log.string() + "\" " + refused);
        return std::nullopt;
    }
    return log;
}

Result<fs::path> find_entry(bool local_mode, const HostContext& host, const std::optional<fs::path>& resource_folder)
{
    if (local_mode) {
        if (auto dev_entry = host.non_empty("QMP_DESKTOP_DEV_ENTRY")) return check_dev_entry(*dev_entry);
    }
    std::optional<fs::path> runtime_folder;
    if (auto runtime = host.non_empty("QMP_DESKTOP_RUNTIME")) runtime_folder = fs::path(*runtime);
    return find_studio_entry(runtime_folder, resource_folder);
}

// Finds Node.js and the entry script, starts the child, and waits until it proves itself; the
// ready child is stored in StudioProcess.
Status launch_studio_child(const AppHandle& app, const StudioStart& start, std::uint16_t port, bool local_mode)
{
    const StudioSettings& settings = start.settings;
    auto resources = app.resource_dir();
    std::optional<fs::path> resource_folder;
    if (resources) resource_folder = *resources;

    NodeSearch search;
    search.host = settings.host;
    search.system_folders = settings.node_system_folders;
    auto node = find_node_runtime(settings.executable_folder, search);
    if (!node) return fail(node.error());
    auto entry = find_entry(local_mode, settings.host, resource_folder);
    if (!entry) return fail(entry.error());
    auto log_path = prepare_log_path(app);

    report_studio_status(app, "Starting the Tovan Studio…", false);
    auto options =
        studio_process_options(StudioCommand{*node, *entry, port, app.package_info().version, log_path}, settings.host);
    if (!options) return fail(options.error());
    auto process = studio_process(app);
    if (!process) return fail("Could not start the Tovan Studio: the application has ended");
    auto spawned = process->spawn_starting_child([&] { return launch_studio(*options, log_path); });
    if (!spawned) return fail("Could not start the Tovan Studio: " + spawned.error());

    StartingChildStop stop_unless_stored(process, start.stop_tools());
    if (auto ready = wait_for_studio_ready(*process, port, settings); !ready) {
        stop_unless_stored.stop_now();
        return fail(with_log_details(ready.error(), log_path));
    }
    auto tools = start.stop_tools();
    bool stored = process->store_starting_child(
        [&](Process replaced) { stop_replaced_child(process, std::move(replaced), tools); });
    if (!stored) return fail(quitting_message);
    return {};
}

// Everything the start thread does before it attaches or reports; success means a verified
// Studio answers on the chosen port.
Status bring_up_studio(const AppHandle& app, StudioStart& start)
{
    auto inputs = StudioPortInputs::from(start.settings.host);
    auto port = choose_studio_port(inputs);
    if (!port) return fail(port.error());
    // The setup step registers the port first; a start without it (in tests) registers its own.
    app.manage<StudioPort>(StudioPort{*port});
    release_dead_child(app);

    switch (probe_port(*port, start.settings.host)) {
    case StudioProbe::Verified:
        return {};
    case StudioProbe::Foreign:
        return fail(port_conflict_message(*port, false));
    case StudioProbe::NoAnswer:
        break;
    }
    return launch_studio_child(app, start, *port, inputs.local_mode());
}

// An exception ends the start like any other failure, so that the flag is cleared and the
// splash page gets its sentence and "Try again".
Status bring_up_studio_guarded(const AppHandle& app, StudioStart& start)
{
    try {
        return bring_up_studio(app, start);
    } catch (const std::exception& error) {
        return fail(std::string("Could not start the Tovan Studio: ") + error.what());
    } catch (...) {
        return fail("Could not start the Tovan Studio: an unknown error occurred");
    }
}

// The child ended before it proved itself: either another program took the port, or the
// Studio itself gave up.
std::string ended_while_waiting(const ExitStatus& status, std::uint16_t port, const HostContext& host)
{
    auto probe = probe_port(port, host);
    if (probe != StudioProbe::NoAnswer) return port_conflict_message(port, probe == StudioProbe::Verified);
    return stopped_while_starting_message(status);
}

} // namespace

std::optional<fs::path> StudioSettings::running_executable_folder()
{
    auto executable = current_executable();
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    return executable->parent_path();
}

std::shared_ptr<StudioStart> studio_start_state(const AppHandle& app) { return app.state_or_default<StudioStart>(); }

void start_studio(AppHandle app)
{
    auto state = studio_start_state(app);
    if (!state || state->STUDIO_STARTING.exchange(true)) return;
    state->forget_status();
    spawn_thread_or_die("", [app]() mutable { run_studio_start(std::move(app)); });
}

void run_studio_start(AppHandle app)
{
    auto state = studio_start_state(app);
    if (!state) return;
    Status outcome = bring_up_studio_guarded(app, *state);
    state->STUDIO_STARTING.store(false);
    // "Starting…" describes a start under way; a splash page that loads from now on must not
    // show it again.
    state->forget_progress_status();
    // A quit took over: the window is going, and nothing more is started or shown.
    if (auto process = app.try_state<StudioProcess>(); process && process->exit_begun()) return;
    try {
        if (outcome) {
            attach_studio(app);
        } else {
            report_studio_status(app, outcome.error(), true);
        }
    } catch (...) {
        // The start has ended and its flag is clear; "Try again" starts afresh.
    }
}

Status wait_for_studio_ready(StudioProcess& process, std::uint16_t port, const StudioSettings& settings)
{
    constexpr auto ready_limit = 90s;
    constexpr auto probe_interval = 250ms;
    // The 20th foreign answer over the whole wait means another program holds the port.
    constexpr int foreign_answers_tolerated = 18;

    Clock& clock = *settings.clock;
    auto started = clock.now();
    int foreign_answers = 0;
    for (;;) {
        auto probe = probe_port(port, settings.host);
        auto child = process.check_starting_child();
        if (child.taken) return fail(quitting_message);
        if (child.exited) return fail(ended_while_waiting(*child.exited, port, settings.host));
        if (probe == StudioProbe::Verified) return {};
        if (probe == StudioProbe::Foreign) {
            if (foreign_answers > foreign_answers_tolerated) return fail(port_conflict_message(port, false));
            ++foreign_answers;
        }
        if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started) >= ready_limit)
            return fail(not_ready_in_time_message(port));
        clock.sleep_for(probe_interval);
    }
}

void StudioStart::remember_status(ShownStatus status)
{
    std::lock_guard lock(m_status_mutex);
    m_last_status = std::move(status);
}

void StudioStart::forget_progress_status()
{
    std::lock_guard lock(m_status_mutex);
    if (m_last_status && !m_last_status->is_error) m_last_status.reset();
}

void StudioStart::forget_status()
{
    std::lock_guard lock(m_status_mutex);
    m_last_status.reset();
}

std::optional<StudioStart::ShownStatus> StudioStart::last_status() const
{
    std::lock_guard lock(m_status_mutex);
    return m_last_status;
}

namespace {

void show_studio_status(const AppHandle& app, std::string_view message, bool is_error)
{
    call_page_function(app, main_window_label, "tovanStatus", {std::string(message), is_error});
}

} // namespace

void report_studio_status(const AppHandle& app, std::string_view message, bool is_error)
{
    if (auto state = studio_start_state(app)) state->remember_status({std::string(message), is_error});
    show_studio_status(app, message, is_error);
}

void replay_studio_status(const AppHandle& app)
{
    auto state = studio_start_state(app);
    if (!state) return;
    if (auto status = state->last_status()) show_studio_status(app, status->message, status->is_error);
}

} // namespace tovan
