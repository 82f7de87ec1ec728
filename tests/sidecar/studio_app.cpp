/*
 * Builds fixtures for the Studio start tests and reads back what they did. TestHost hands out a
 * HostContext whose variable lookups read a mutex-guarded map that later set calls can change. The
 * free helpers write environment maps and shell scripts into a test root. StudioApp runs an App on
 * a FakeBackend with a main window and the StudioProcess and StudioStart states, then reads
 * results from the fake main window: statuses decodes the evaluated status scripts, navigations
 * lists page loads after the first page, and outcomes sums both so finish can wait for one more.
 * The destructor waits for any running start before it stops the child and drops the App.
 */
#include "studio_app.h"

#include "base/json.h"
#include "framework/context.h"
#include "framework/window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovan::testing {

namespace fs = std::filesystem;

// The Shared block lives on the heap so that the lookup closures made by context keep it alive
// after this TestHost is gone.
TestHost::TestHost(std::map<std::string, std::string> variables) : m_shared(std::make_shared<Shared>())
{
    m_shared->variables = std::move(variables);
}

void TestHost::set(const std::string& name, const std::string& value)
{
    // Takes the same lock as the lookup closure, so a start thread reading variables never sees
    // the map mid-change.
    std::lock_guard guard(m_shared->mutex);
    m_shared->variables[name] = value;
}

HostContext TestHost::context() const
{
    // The closure captures a copy of the shared pointer rather than this, so it stays valid beyond
    // the TestHost's lifetime.
    auto shared = m_shared;
    return HostContext{
        [shared](const std::string& name) -> std::optional<std::string> {
            std::lock_guard guard(shared->mutex);
            auto found = shared->variables.find(name);
            if (found == shared->variables.end()) return std::nullopt;
            return found->second;
        },
        []() -> Result<fs::path> { return fs::current_path(); },
    };
}

std::map<std::string, std::string> local_studio_variables(const fs::path& root, std::uint16_t port)
{
    // PATH is empty, so nothing is found by search. Node comes from the absolute path in
    // TOVAN_NODE, and the desktop runtime is the folder that holds the TOVAN_STANDIN_STUDIO path.
    return {
        {"QMP_DESKTOP_SHELL_PORT", std::to_string(port)},
        {"QMP_DATA_DIR", (root / "data").string()},
        {"QMP_NODE", required_environment("TOVAN_NODE")},
        {"QMP_DESKTOP_RUNTIME", fs::path(required_environment("TOVAN_STANDIN_STUDIO")).parent_path().string()},
        {"QMP_WORKSPACE", (root / "workspace").string()},
        {"HOME", (root / "home").string()},
        {"PATH", ""},
    };
}

void write_node_wrapper(const fs::path& path, const std::vector<EnvironmentChange>& switches)
{
    std::string script = "#!/bin/sh\n";
    for (const auto& change : switches) {
        // Only changes that carry a value are exported; the others are left out, so the runtime
        // inherits whatever the environment already holds for them.
        if (change.value) script += "export " + change.name + "='" + *change.value + "'\n";
    }
    // exec replaces the shell with Node, so the process the caller spawned becomes Node itself,
    // and "$@" passes every argument through unchanged.
    script += "exec '" + required_environment("TOVAN_NODE") + "' \"$@\"\n";
    write_file(path, script);
    // owner_all gives read, write and execute to the owner only; without the execute bit the
    // script could not be run.
    fs::permissions(path, fs::perms::owner_all);
}

void write_recording_kill(const fs::path& path, const fs::path& record)
{
    // TOVAN_SIDECAR_TEST_HELPER is a string-literal macro joined to the neighbouring literal at
    // compile time.
    write_file(path, "#!/bin/sh\nexec '" TOVAN_SIDECAR_TEST_HELPER "' record-kill '" + record.string() + "' \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
}

std::optional<KillRecord> read_kill_record(const fs::path& record)
{
    std::ifstream in(record);
    if (!in) return std::nullopt;
    KillRecord result;
    std::string line;
    // A line starting "arg " holds one argument, kept in order. Any other line is "<number>
    // <target>" split at the first space, so "3 /dev/null" stores descriptors[3] = "/dev/null". A
    // later line for the same number overwrites the earlier one.
    while (std::getline(in, line)) {
        if (line.starts_with("arg ")) {
            result.arguments.push_back(line.substr(4));
            continue;
        }
        auto space = line.find(' ');
        result.descriptors[std::stoi(line.substr(0, space))] = line.substr(space + 1);
    }
    return result;
}

StudioApp::StudioApp(const fs::path& root, StudioSettings settings)
{
    // The application log folder comes from XDG_STATE_HOME; no thread of an earlier test runs.
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    AppContext context;
    context.config.product_name = "Tovan";
    context.config.version = "1.2.3";
    context.config.identifier = "org.tovan.sidecar-test";
    context.package_info.name = "Tovan";
    context.package_info.version = "1.2.3";
    auto backend = std::make_unique<FakeBackend>();
    // The raw pointer is taken before the backend is moved into the App, and the destructor resets
    // m_app last so that m_fake is not used after that.
    m_fake = backend.get();
    auto built = AppBuilder().build(std::move(context), std::move(backend));
    if (!built) throw std::runtime_error(built.error());
    m_app.emplace(std::move(built).value());
    // Starts the App with an event handler that does nothing; a failed start aborts the fixture.
    if (!m_app->start([](const AppHandle&, const RunEvent&) {})) throw std::runtime_error("could not start");

    WindowConfig main_window;
    main_window.label = "main";
    main_window.url = "index.html";
    if (!WindowBuilder(handle(), main_window).build()) throw std::runtime_error("no main window");
    // Counts the loads made by opening the main window so that navigations() skips them. If
    // opening logged one load, only loads from index 1 onward are reported.
    m_first_page_loads = m_fake->window("main").navigations.size();
    handle().manage<StudioProcess>();
    handle().manage<StudioStart>(std::move(settings));
    m_state = handle().try_state<StudioStart>();
}

StudioApp::~StudioApp()
{
    // Waits until no start thread is running; stopping the child while a start is still spawning
    // it could leave a process behind.
    pump_until([&] { return !m_state->STUDIO_STARTING.load(); });
    stop_studio_on_exit(handle());
    m_app.reset();
}

fs::path StudioApp::log_path() const { return handle().app_log_dir().value() / "studio.log"; }

std::vector<StatusReport> StudioApp::statuses() const
{
    constexpr std::string_view prefix = "window.tovanStatus&&window.tovanStatus(";
    std::vector<StatusReport> reports;
    for (const auto& script : m_fake->window("main").scripts) {
        std::string_view text = script;
        bool is_error = text.ends_with(",true)");
        if (!text.starts_with(prefix) || !(is_error || text.ends_with(",false)"))) {
            ADD_FAILURE() << "unexpected script: " << script;
            continue;
        }
        text.remove_prefix(prefix.size());
        // Six is the length of ",true)" and seven of ",false)". For example, prefix +
        // "\"Hi\",false)" leaves "\"Hi\"", which is then parsed as JSON.
        text.remove_suffix(is_error ? 6 : 7);
        auto message = parse_json(text);
        if (!message || !message->is_string()) {
            ADD_FAILURE() << "status message is not a JSON string: " << script;
            continue;
        }
        reports.push_back({message->get<std::string>(), is_error});
    }
    return reports;
}

std::vector<std::string> StudioApp::navigations() const
{
    std::vector<std::string> urls;
    const auto& navigations = m_fake->window("main").navigations;
    for (auto i = m_first_page_loads; i < navigations.size(); ++i) urls.push_back(navigations[i].url);
    return urls;
}

std::optional<pid_t> StudioApp::held_child() const
{
    // Reads the held child through StudioProcess's with_child and gives its pid, or nullopt when
    // none is held.
    return handle().try_state<StudioProcess>()->with_child([](std::optional<Process>& child) -> std::optional<pid_t> {
        if (!child) return std::nullopt;
        return child->pid();
    });
}

bool StudioApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    bool reached = m_fake->pump_until(done, limit);
    if (!reached) ADD_FAILURE() << "the awaited state did not come within " << limit.count() << " ms";
    return reached;
}

std::size_t StudioApp::outcomes() const
{
    std::size_t errors = 0;
    for (const auto& report : statuses()) errors += report.is_error ? 1 : 0;
    // Each navigation and each error status counts once. Non-error statuses are left out, so a
    // progress message cannot end a wait early.
    return navigations().size() + errors;
}

bool StudioApp::finish(std::size_t outcomes_before)
{
    // Both conditions must hold: the start flag has cleared and a new navigation or error has
    // arrived since outcomes_before was taken.
    return pump_until([&] { return !m_state->STUDIO_STARTING.load() && outcomes() > outcomes_before; });
}

bool StudioApp::start_and_finish()
{
    // Counted before start_studio, so an outcome that arrives quickly is already above the
    // baseline.
    auto before = outcomes();
    start_studio(handle());
    return finish(before);
}

} // namespace tovan::testing
