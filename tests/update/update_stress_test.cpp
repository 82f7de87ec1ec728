// The update state machine on real threads: the page's commands on the main thread, checks
// started from another thread as the background loop and the menu do, the check and download
// tasks on the task runtime, install threads, and readers of the state, all at once, while the
// scripted facility keeps changing its answers and the stand-in Studio turns busy and idle. Its worth is under ThreadSanitizer; every run
// also checks the rules of the state machine.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../base/stress_threads.h"
#include "../sidecar/test_support.h"
#include "base/http.h"
#include "update_fixture.h"

namespace tovan::testing {
namespace {

using namespace std::chrono_literals;
using Step = FakeUpdaterFacility::Step;

constexpr auto stress_time = 1s;

const std::set<std::string> every_state = {"none", "available", "downloading", "ready", "installing", "failed"};
const std::vector<std::string> snapshot_keys = {"state", "current",     "version", "notes", "downloaded",  "total",
                                                "error", "justUpdated", "later",   "note",  "downloadPage"};
const std::vector<uint8_t> package = {1, 2, 3, 4, 5};

// The first rule the state breaks, or nothing. No pending record is read in these runs, so a
// failure always keeps its release.
std::string state_fault(const UpdateState& state)
{
    std::string name(update_status_name(state.state));
    if (state.package.has_value() != (state.state == UpdateStatus::Ready))
        return name + " with a package held or missing";
    if (state.error.has_value() != (state.state == UpdateStatus::Failed))
        return name + " with an error text or without";
    if ((state.state == UpdateStatus::None) == state.release.has_value())
        return name + " with a release held or missing";
    if (state.release && state.version != state.release->version)
        return name + " with a version that is not the release's";
    if (state.state == UpdateStatus::Ready &&
        (*state.package != package || state.downloaded != package.size() || state.total != package.size()))
        return "ready with a package or progress that the download did not deliver";
    return {};
}

// Tells the stand-in Studio to answer the busy question with busy and that reason, or not busy.
bool set_studio_busy(std::uint16_t port, std::optional<std::string> reason)
{
    nlohmann::json state = {{"busy", reason.has_value()}, {"reason", reason.value_or("")}, {"busyReply", "json"}};
    LoopbackRequest request;
    request.port = port;
    request.request = *http_post_json_request("/standin/state", port, state.dump());
    LoopbackReply reply = exchange_loopback(request);
    return !reply.error && http_status_is_200(reply.bytes, StatusProtocol::Http1);
}

// The scripts the facility switches between; every install fails, so the flow goes round.
Script script_number(unsigned n)
{
    Script script = Script().finds(release_of("0.1.13")).sends({{1, 2, 3}, {4, 5}}, package.size());
    script.pause = std::chrono::milliseconds(1 + n % 3);
    script.install_fails({UpdaterErrorKind::Install, "the package would not unpack"});
    switch (n % 6) {
    case 1:
        script.finds(release_of("0.1.14"));
        break;
    case 2:
        script.check = std::optional<UpdateRelease>();
        break;
    case 3:
        script.check_fails({UpdaterErrorKind::Http, "no network"});
        break;
    case 4:
        script.download_fails({UpdaterErrorKind::DownloadStatus, "Download request failed with status: 404"});
        break;
    case 5:
        script.install_fails({UpdaterErrorKind::RollbackFailed, "both folders lost"});
        break;
    }
    return script;
}

using UpdateStress = UpdateApp;

TEST_F(UpdateStress, OneStepOfEachKindAtATimeAndEveryResultLands)
{
    TempFolder studio_data;
    std::uint16_t port = free_port();
    auto studio = StandinStudio::start(port, studio_data.path());
    ASSERT_TRUE(studio);
    start(port);
    facility->set_script(script_number(0));
    AppHandle handle = app();
    std::shared_ptr<UpdateHub> hub = handle.try_state<UpdateHub>();
    ASSERT_TRUE(hub);

    std::mutex faults_mutex;
    std::vector<std::string> faults;
    auto note_fault = [&](std::string fault) {
        std::lock_guard lock(faults_mutex);
        if (faults.size() < 20) faults.push_back(std::move(fault));
    };
    std::atomic<int> studio_unreachable{0};
    {
        Stressors stress;
        // The background loop and the menu's "Check for updates".
        stress.add([&](std::minstd_rand& random) { start_update_check(handle, random() % 2 == 0); }, 3);
        stress.add([&](std::minstd_rand& random) { facility->set_script(script_number(random())); }, 5);
        stress.add(
            [&](std::minstd_rand& random) {
                if (!set_studio_busy(port,
                                     random() % 2 ? std::optional<std::string>("recording a meeting") : std::nullopt))
                    studio_unreachable.fetch_add(1);
            },
            10);
        // Readers: the whole state at once, and the snapshot that the menu-bar item reads.
        stress.add(
            [&](std::minstd_rand&) {
                if (std::string fault = hub->with_state(state_fault); !fault.empty()) note_fault(fault);
                if (!every_state.contains(update_snapshot(*hub).state)) note_fault("an unknown state in a snapshot");
            },
            1);

        // The page's commands on the main thread.
        const char* commands[] = {"tovan_update_download", "tovan_update_download", "tovan_update_install",
                                  "tovan_update_install",  "tovan_update_check",    "tovan_update_later",
                                  "tovan_update_state"};
        std::minstd_rand random(17);
        int refusals = 0;
        auto until = std::chrono::steady_clock::now() + stress_time;
        while (std::chrono::steady_clock::now() < until) {
            std::string name = commands[random() % std::size(commands)];
            int installs = facility->installs();
            Result<PageReply> reply = command(name);
            ASSERT_TRUE(reply.ok()) << name << ": " << reply.error();
            if (reply->kind == PageReplyKind::Rejected) {
                // Only a busy Studio refuses, and only an install of a ready package; nothing starts.
                EXPECT_EQ(name, "tovan_update_install");
                EXPECT_EQ(reply->value, "busy:recording a meeting");
                EXPECT_EQ(snapshot()["state"], "ready");
                EXPECT_EQ(facility->installs(), installs);
                ++refusals;
                continue;
            }
            ASSERT_EQ(reply->kind, PageReplyKind::Resolved) << name << ": " << reply->value.dump();
            std::vector<std::string> keys;
            for (const auto& [key, value] : reply->value.items()) keys.push_back(key);
            EXPECT_EQ(keys, snapshot_keys) << name;
            EXPECT_TRUE(every_state.contains(reply->value["state"].get<std::string>())) << name;
            fake->pump();
        }
        stress.stop();
        EXPECT_EQ(studio_unreachable.load(), 0);
        EXPECT_GT(refusals, 0);
    }

    // Once the last steps have run out, nothing is left half-done and every install has reported.
    auto settled = [&] {
        bool idle = hub->with_state([](const UpdateState& state) {
            return !state.checking && state.state != UpdateStatus::Downloading &&
                   state.state != UpdateStatus::Installing;
        });
        return idle && facility->running(Step::Check) == 0 && facility->running(Step::Download) == 0 &&
               facility->running(Step::Install) == 0 && facility->installs() == after_failed_install_calls.load();
    };
    ASSERT_TRUE(fake->pump_until(settled, wait_limit)) << "the update steps did not settle: " << snapshot().dump();

    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(hub->with_state(state_fault), "");
    EXPECT_EQ(facility->most_at_once(Step::Check), 1);
    EXPECT_EQ(facility->most_at_once(Step::Download), 1);
    EXPECT_LE(facility->most_at_once(Step::Install), 1);
    EXPECT_FALSE(facility->download_met_install());
    EXPECT_EQ(before_restart_calls.load(), 0);
    EXPECT_FALSE(fake->restart_requested());
    EXPECT_GT(facility->downloads(), 0);
}

} // namespace
} // namespace tovan::testing
