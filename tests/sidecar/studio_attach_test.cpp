/*
 * Tests the attach path and the Studio's HTTP exchanges against a StandinStudio whose behaviour is
 * set by STANDIN_* switches. The tests cover which launch tokens reach the loaded URL, when an
 * unproven Studio is refused with an error status, how a held child outranks the probe in
 * studio_is_alive, how meeting_capture_state reads the answer, and that a reply trickled byte by
 * byte cannot hold an exchange past its time-outs. AttachedShell gives each case a fresh root,
 * port and StudioApp, and runs studio_attach_thread off the main thread while the main thread
 * pumps the fake loop.
 */
#include "sidecar/studio.h"
#include "shell/callers.h"

#include "sidecar/studio_identity.h"
#include "studio_app.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandinStudio;
using testing::StatusReport;
using testing::StudioApp;
using testing::TempFolder;
using testing::TestHost;

std::string could_not_verify(std::uint16_t port)
{
    // The exact error text that attach shows; tests compare whole status lists against it.
    return "Tovan could not verify your Studio on 127.0.0.1:" + std::to_string(port) +
           ". Press Try again to check and attach to an existing verified Studio, or use its existing window. Leave "
           "other programs running; do not kill an unfamiliar process to free the port.";
}

// An application whose Studio port is already chosen, as after a start.
struct AttachedShell {
    // The member order matters: root and port must be initialized before app, because settings()
    // reads both.
    TempFolder root;
    std::uint16_t port = testing::free_port();
    StudioApp app{root.path(), settings()};

    // Registers the chosen port as a start would; without this state attach has no port to look
    // at.
    AttachedShell() { app.handle().manage<StudioPort>(StudioPort{port}); }

    StudioSettings settings() const
    {
        StudioSettings settings;
        // The TestHost is a temporary, but the context's closures hold its shared map, so the
        // lookups outlive it.
        settings.host = TestHost(testing::local_studio_variables(root.path(), port)).context();
        return settings;
    }
    fs::path data() const { return root.path() / "data"; }

    // Runs attach_studio on a thread of its own, as the start and attach threads do, and pumps
    // until it has navigated or reported.
    void attach()
    {
        auto before = app.outcomes();
        // The handle is copied into the thread. The main thread stays free to pump the fake loop,
        // which carries the attach thread's navigation or status into the window.
        std::thread attaching([handle = app.handle()] { studio_attach_thread(handle); });
        app.pump_until([&] { return app.outcomes() > before; });
        // Joined only after an outcome is seen, so the thread has finished before the next attach
        // or the fixture's destructor.
        attaching.join();
    }
};

TEST(StudioAttach, LaunchTokenIsUsedOnlyWhenItIsHex)
{
    struct Case {
        const char* name;
        std::vector<EnvironmentChange> switches;
        std::string query;
    } cases[] = {
        {"mixed-case hex", {EnvironmentChange::set("STANDIN_LAUNCH_TOKEN", "0aF9")}, "?launch=0aF9"},
        {"error status with a token",
         {EnvironmentChange::set("STANDIN_MODE", "launch-error-status"),
          EnvironmentChange::set("STANDIN_LAUNCH_TOKEN", "beef")},
         "?launch=beef"},
        {"not hex", {EnvironmentChange::set("STANDIN_LAUNCH_TOKEN", "beefy")}, ""},
        {"empty", {EnvironmentChange::set("STANDIN_LAUNCH_TOKEN", "")}, ""},
    };
    // A fresh shell per case keeps one case's navigations and statuses out of the next. Hex of
    // either case, such as "0aF9", is appended as ?launch=<token>. "beefy" and an empty token
    // leave the bare origin. An error status from the launch mode does not drop a valid token.
    for (const auto& c : cases) {
        AttachedShell shell;
        auto standin = StandinStudio::start(shell.port, shell.data(), c.switches);
        ASSERT_TRUE(standin) << c.name;
        shell.attach();
        EXPECT_EQ(shell.app.navigations(),
                  std::vector<std::string>{"http://127.0.0.1:" + std::to_string(shell.port) + "/" + c.query})
            << c.name;
        EXPECT_TRUE(shell.app.statuses().empty()) << c.name;
    }
}

TEST(StudioAttach, FreshTokenIsFetchedWithAValidProof)
{
    AttachedShell shell;
    auto standin = StandinStudio::start(shell.port, shell.data());
    ASSERT_TRUE(standin);
    shell.attach();
    // Two attaches mean two launch requests, and the check below shows that each brought a
    // different token.
    shell.attach();
    // The stand-in answers a wrong launch proof with 403 and no token, and makes a new token each time.
    auto urls = shell.app.navigations();
    ASSERT_EQ(urls.size(), 2u);
    auto prefix = "http://127.0.0.1:" + std::to_string(shell.port) + "/?launch=";
    EXPECT_TRUE(urls[0].starts_with(prefix)) << urls[0];
    EXPECT_TRUE(urls[1].starts_with(prefix)) << urls[1];
    EXPECT_NE(urls[0], urls[1]);
}

TEST(StudioAttach, StudioThatDoesNotProveItselfIsNotLoaded)
{
    AttachedShell shell;
    // The first attach has nothing on the port and the second meets a wrong proof; both end in the
    // same error status and neither loads a page.
    shell.attach();
    auto foreign =
        StandinStudio::start(shell.port, shell.data(), {EnvironmentChange::set("STANDIN_MODE", "wrong-proof")});
    ASSERT_TRUE(foreign);
    shell.attach();
    EXPECT_EQ(shell.app.statuses(),
              (std::vector<StatusReport>{{could_not_verify(shell.port), true}, {could_not_verify(shell.port), true}}));
    EXPECT_TRUE(shell.app.navigations().empty());
}

TEST(StudioAttach, HeldChildThatEndedDecidesOverAVerifiedStudio)
{
    AttachedShell shell;
    auto standin = StandinStudio::start(shell.port, shell.data());
    ASSERT_TRUE(standin);
    // "true" exits at once, and waiting on it first ensures the child placed in StudioProcess has
    // already ended.
    ProcessOptions ended;
    ended.program = "true";
    auto child = Process::spawn(ended);
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(child->wait().ok());
    shell.app.handle().try_state<StudioProcess>()->with_child(
        [&](std::optional<Process>& held) { held = std::move(*child); });

    // With an ended child held, studio_is_alive is false even though a verified StandinStudio
    // answers on the port, and attach reports an error instead of loading it.
    EXPECT_FALSE(studio_is_alive(shell.app.handle()));
    shell.attach();
    EXPECT_EQ(shell.app.statuses(), (std::vector<StatusReport>{{could_not_verify(shell.port), true}}));
    EXPECT_TRUE(shell.app.navigations().empty());
}

TEST(StudioAttach, WithoutChildTheProbeDecidesWhetherTheStudioIsAlive)
{
    AttachedShell shell;
    auto standin = StandinStudio::start(shell.port, shell.data());
    ASSERT_TRUE(standin);
    EXPECT_TRUE(studio_is_alive(shell.app.handle()));
    // No child is held, so the probe alone decides: alive while the StandinStudio runs, not alive
    // once it stops.
    standin->stop();
    EXPECT_FALSE(studio_is_alive(shell.app.handle()));
}

TEST(MeetingCapture, ReadsTheStudioAnswer)
{
    struct Case {
        const char* name;
        std::vector<EnvironmentChange> switches;
        MeetingCaptureState expected;
    } cases[] = {
        {"recording outside the Studio page",
         {EnvironmentChange::set("STANDIN_RECORDING", "1"), EnvironmentChange::set("STANDIN_IN_STUDIO", "0")},
         {true, false}},
        {"not recording", {EnvironmentChange::set("STANDIN_RECORDING", "0")}, {false, true}},
        {"recording as a string", {EnvironmentChange::set("STANDIN_RECORDING", "yes")}, {std::nullopt, true}},
        {"status other than 200",
         {EnvironmentChange::set("STANDIN_STATUS_LINE", "HTTP/1.0 503 Busy"),
          EnvironmentChange::set("STANDIN_RECORDING", "1")},
         {std::nullopt, true}},
        {"any protocol word", {EnvironmentChange::set("STANDIN_STATUS_LINE", "HTTP/9 200 OK")}, {false, true}},
    };
    // recording is nullopt for a non-boolean value, a status other than 200, or no listener. The
    // second field is false only where STANDIN_IN_STUDIO=0 or nothing listens. "HTTP/9 200 OK" is
    // still read, so the protocol word is not checked here.
    for (const auto& c : cases) {
        TempFolder root;
        auto port = testing::free_port();
        auto standin = StandinStudio::start(port, root.path(), c.switches);
        ASSERT_TRUE(standin) << c.name;
        EXPECT_EQ(meeting_capture_state(port), c.expected) << c.name;
    }
}

TEST(MeetingCapture, NothingListeningIsUnknown)
{
    EXPECT_EQ(meeting_capture_state(testing::free_port()), (MeetingCaptureState{std::nullopt, false}));
}

// A Studio (or any program on its port) that sends its replies one byte at a time, each byte well
// within a read's time-out, holds no exchange past the exchange's own time-outs: the identity
// probe ends as Foreign, the launch token is given up, the meeting state is unknown.
TEST(StudioExchange, TricklingReplyEndsTheExchangeInTime)
{
    // About 250 bytes a reply, 100 ms apart: some 25 s for a whole one.
    constexpr auto byte_interval = 100ms;
    // Twelve seconds is under half of the roughly 25 s a whole trickled reply takes, so passing
    // shows the exchange stopped on its own time-outs.
    constexpr auto well_before_the_trickle_ends = 12s;
    struct Case {
        std::string path;
        // Runs the exchange against the Studio of the shell; answers what came of it.
        std::function<std::string(AttachedShell&)> run;
        std::string expected;
    } cases[] = {
        {"/api/identity",
         [](AttachedShell& shell) { return to_string(verify_studio_identity(shell.port, shell.data())); }, "Foreign"},
        {"/api/identity/launch",
         [](AttachedShell& shell) {
             // The launch reply is trickled, so the token is given up and the page loaded is the
             // bare origin.
             shell.attach();
             auto pages = shell.app.navigations();
             return pages.empty() ? std::string("no page") : pages.back();
         },
         "origin"},
        {"/api/meetings/capture/live",
         [](AttachedShell& shell) {
             auto state = meeting_capture_state(shell.port);
             // Only whether recording is known is checked; its value does not matter here.
             return state.recording ? std::string("known") : std::string("unknown");
         },
         "unknown"},
    };
    for (const auto& c : cases) {
        AttachedShell shell;
        auto standin =
            StandinStudio::start(shell.port, shell.data(),
                                 {EnvironmentChange::set("STANDIN_TRICKLE_MS", std::to_string(byte_interval.count())),
                                  EnvironmentChange::set("STANDIN_TRICKLE_PATH", c.path)});
        ASSERT_TRUE(standin);
        auto began = std::chrono::steady_clock::now();
        auto outcome = c.run(shell);
        auto took = std::chrono::steady_clock::now() - began;

        auto origin = "http://127.0.0.1:" + std::to_string(shell.port) + "/";
        // The bare origin is mapped to "origin" so the expected value can be written without the
        // per-case port.
        EXPECT_EQ(outcome == origin ? "origin" : outcome, c.expected) << c.path;
        EXPECT_LT(took, well_before_the_trickle_ends) << c.path;
    }
}

} // namespace
} // namespace tovan
