#pragma once

// An application on the fake backend for the Studio start tests: a main window, the Studio's
// managed states with test settings, and readers of what reached the main window.

#include "framework/app.h"
#include "framework/fake/fake_backend.h"
#include "sidecar/studio.h"
#include "test_support.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovan::testing {

// Environment variables for the Studio start that a test may change while the application runs.
class TestHost {
public:
    explicit TestHost(std::map<std::string, std::string> variables);

    void set(const std::string& name, const std::string& value);
    HostContext context() const;

private:
    struct Shared {
        std::mutex mutex;
        std::map<std::string, std::string> variables;
    };
    std::shared_ptr<Shared> m_shared;
};

// The variables of a local desktop shell on `port` that finds the pinned Node.js and the
// stand-in Studio, with its data folder, workspace and home inside `root`.
std::map<std::string, std::string> local_studio_variables(const std::filesystem::path& root, std::uint16_t port);

// A runtime for QMP_NODE: a script that sets the stand-in's switches and runs the pinned Node.js.
void write_node_wrapper(const std::filesystem::path& path, const std::vector<EnvironmentChange>& switches);

// A "kill" tool that records its descriptors and arguments into `record`, then runs the real one.
void write_recording_kill(const std::filesystem::path& path, const std::filesystem::path& record);

struct KillRecord {
    std::map<int, std::string> descriptors; // number to link target
    std::vector<std::string> arguments;
};
std::optional<KillRecord> read_kill_record(const std::filesystem::path& record);

struct StatusReport {
    std::string message;
    bool is_error = false;
    bool operator==(const StatusReport&) const = default;
};

class StudioApp {
public:
    static constexpr std::chrono::milliseconds wait_limit = std::chrono::seconds(30);

    // `root` holds the application log folder (XDG_STATE_HOME is pointed there).
    StudioApp(const std::filesystem::path& root, StudioSettings settings);
    // Waits for a running start to end, then stops the held child.
    ~StudioApp();
    StudioApp(const StudioApp&) = delete;
    StudioApp& operator=(const StudioApp&) = delete;

    AppHandle handle() const { return m_app->handle(); }
    FakeBackend& fake() { return *m_fake; }
    StudioStart& state() const { return *m_state; }
    std::filesystem::path log_path() const;

    // The messages shown on the splash page, decoded from the scripts evaluated in the main
    // window; a script of any other form fails the test.
    std::vector<StatusReport> statuses() const;
    // The pages loaded into the main window after it opened on its first page.
    std::vector<std::string> navigations() const;
    // The process id of the child held in StudioProcess.
    std::optional<pid_t> held_child() const;

    // Pumps the main loop until `done` holds; false (and a test failure) after the limit.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = wait_limit);
    // Starts the Studio and pumps until the start has ended with a navigation or an error.
    bool start_and_finish();
    // Pumps until the start thread has ended and one more navigation or error has arrived than
    // `outcomes_before`.
    bool finish(std::size_t outcomes_before);
    std::size_t outcomes() const;

private:
    FakeBackend* m_fake = nullptr;
    std::optional<App> m_app;
    std::shared_ptr<StudioStart> m_state;
    std::size_t m_first_page_loads = 0;
};

} // namespace tovan::testing
