// The meeting poll against the stand-in Studio as a real process, on a manual clock: each round
// is one real exchange, bounded by the exchange's own deadlines.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../sidecar/test_support.h"
#include "base/clock.h"
#include "base/http.h"
#include "dock/tray.h"
#include "shell_app.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;

// Starts the app on a free port and builds the tray with a TrayDeps whose meeting_state asks the
// Studio on that port and counts each round. poll_meeting_capture then runs on its own thread
// until the app exits.
class MeetingPoll : public testing::ShellApp {
protected:
    void SetUp() override
    {
        port = tovan::testing::free_port();
        start(port);
        app().manage<TrayState>();
        TrayDeps tray_deps;
        tray_deps.clock = &clock;
        tray_deps.meeting_state = [this](std::uint16_t asked_port) {
            MeetingCaptureState answer = meeting_capture_state(asked_port);
            // The count rises only after the answer is back, so next_round can tell that a whole
            // exchange has finished.
            rounds.fetch_add(1);
            return answer;
        };
        deps = std::make_shared<TrayDeps>(std::move(tray_deps));
        ASSERT_TRUE(build_tray_item(app(), deps));
        // deps is copied into the thread, so the thread shares ownership of the TrayDeps it polls
        // with.
        poll = std::thread([this, app = app(), deps = deps] {
            poll_meeting_capture(app, *deps);
            poll_ended = true;
        });
    }

    // The poll ends with the event loop, once its pause is over.
    void TearDown() override
    {
        app().exit(0);
        fake->pump();
        // After exit, the clock keeps moving an hour at a time so a poll asleep in its pause wakes
        // and sees the exit; the wait gives up after 30 s of real time.
        auto give_up_at = std::chrono::steady_clock::now() + 30s;
        while (!poll_ended && std::chrono::steady_clock::now() < give_up_at) {
            clock.advance(1h);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(poll_ended) << "the poll did not end with the application";
        // Detaching keeps the fixture from blocking on, or terminating over, a poll thread that
        // never ended.
        if (poll_ended)
            poll.join();
        else
            poll.detach();
    }

    // Lets the poll's 5 s pass and waits until its exchange is done.
    void next_round()
    {
        int before = rounds.load();
        // Waits for the poll to be asleep on the clock before advancing, so the 5 s reach its
        // pause. It then waits for a new round and the next sleep, and pumps the loop once more
        // before the test reads the tray.
        ASSERT_TRUE(fake->pump_until([&] { return clock.sleepers() > 0; }, 20s));
        clock.advance(5s);
        ASSERT_TRUE(fake->pump_until([&] { return rounds.load() > before && clock.sleepers() > 0; }, 20s))
            << "the poll did not come round";
        fake->pump();
    }

    bool recording()
    {
        std::shared_ptr<TrayState> state = app().try_state<TrayState>();
        std::lock_guard lock(state->mutex);
        return state->recording;
    }

    void set_standin_recording(nlohmann::json value)
    {
        // Sets the StandinStudio's recording answer through a real loopback POST, which must get a
        // 200.
        Result<std::string> request =
            http_post_json_request("/standin/state", port, nlohmann::json{{"recording", value}}.dump());
        ASSERT_TRUE(request);
        LoopbackRequest exchange;
        exchange.port = port;
        exchange.request = *request;
        ASSERT_TRUE(http_status_is_200(exchange_loopback(exchange).bytes, StatusProtocol::Any));
    }

    std::uint16_t port = 0;
    ManualClock clock;
    std::atomic<int> rounds{0};
    std::shared_ptr<const TrayDeps> deps;
    std::thread poll;
    std::atomic<bool> poll_ended{false};
    tovan::testing::TempFolder data;
};

TEST_F(MeetingPoll, FollowsTheStudioAndTreatsEveryOtherAnswerAsNotRecording)
{
    auto standin = tovan::testing::StandinStudio::start(port, data.path());
    ASSERT_TRUE(standin);
    struct {
        const char* what;
        nlohmann::json recording;
        bool expected;
    } steps[] = {
        {"not recording", false, false}, {"recording", true, true},
        {"recording still", true, true}, {"an answer that is not a boolean", "yes", false},
        {"recording again", true, true}, {"no answer (null)", nullptr, false},
    };
    // Only a JSON true counts as recording. A string or null clears the tray title, and a Studio
    // that has stopped is treated the same way.
    for (const auto& step : steps) {
        set_standin_recording(step.recording);
        next_round();
        EXPECT_EQ(recording(), step.expected) << step.what;
        EXPECT_EQ(fake->tray("tovan").title, step.expected ? std::optional<std::string>("Recording") : std::nullopt)
            << step.what;
    }
    set_standin_recording(true);
    next_round();
    ASSERT_TRUE(recording());
    standin.reset();
    next_round();
    EXPECT_FALSE(recording()) << "a Studio that is gone is not recording";
    EXPECT_EQ(fake->tray("tovan").title, std::nullopt);
    EXPECT_EQ(fake->tray("tovan").tooltip, "Tovan");
}

TEST_F(MeetingPoll, ATricklingStudioCountsAsNotRecordingWithinTheExchangesDeadline)
{
    // The StandinStudio says it is recording but trickles its answer on the live-capture path
    // (STANDIN_TRICKLE_MS 2000). The round must finish within 10 s of real time, and the slow
    // answer counts as not recording.
    auto standin = tovan::testing::StandinStudio::start(
        port, data.path(),
        {EnvironmentChange::set("STANDIN_RECORDING", "1"), EnvironmentChange::set("STANDIN_TRICKLE_MS", "2000"),
         EnvironmentChange::set("STANDIN_TRICKLE_PATH", "/api/meetings/capture/live")});
    ASSERT_TRUE(standin);
    auto began = std::chrono::steady_clock::now();
    next_round();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_FALSE(recording());
    EXPECT_EQ(fake->tray("tovan").title, std::nullopt);
}

} // namespace
} // namespace tovan
