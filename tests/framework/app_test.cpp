/*
 * Exercises the application runtime through the FakeApp fixture and a FakeBackend: once-only typed
 * state, invoke carrying work to the main thread, the Ready/Reopen/Exit run events, the setup
 * hook, configured windows and task spawning during shutdown. Fixture tests call start() and then
 * drive the fake backend's loop with pump or pump_until, because work sent from other threads only
 * runs while the main thread pumps. Results are read from the recorded run_events and from the
 * fake backend's window, quit and restart state. Tests without the fixture build an App from
 * AppBuilder and run its loop themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_app.h"

namespace tovan::testing {
namespace {

using AppState = FakeApp;

// Plain copyable state type; its value shows which registration was kept.
struct Port {
    int value = 0;
};

// Not movable: managed values are built in place.
struct Guarded {
    explicit Guarded(int first) : value(first) {}
    std::mutex mutex;
    int value;
};

// try_state is null before any registration, the first manage for a type stores its value, and
// later ones return false.
TEST_F(AppState, FirstRegisteredValueWins)
{
    start();
    EXPECT_EQ(handle().try_state<Port>(), nullptr);
    EXPECT_TRUE(handle().manage<Port>(Port{4317}));
    // A second registration reports false and leaves 4317 in place.
    EXPECT_FALSE(handle().manage<Port>(Port{5000}));
    ASSERT_NE(handle().try_state<Port>(), nullptr);
    EXPECT_EQ(handle().try_state<Port>()->value, 4317);

    // Guarded holds a mutex, so it cannot be passed by value; manage receives 7 as the constructor
    // argument instead.
    EXPECT_TRUE(handle().manage<Guarded>(7));
    EXPECT_EQ(handle().try_state<Guarded>()->value, 7);
}

// Eight threads race to register Port{i}, and exactly one manage may return true. The stored value
// must be that thread's index: if thread 3 wins, winners is 1 and value is 3.
TEST_F(AppState, RacingRegistrationsKeepExactlyOneValue)
{
    start();
    constexpr int threads = 8;
    std::vector<std::future<bool>> stored;
    for (int i = 0; i < threads; ++i) {
        // Each lambda holds its own AppHandle rather than reaching through the fixture from
        // another thread.
        stored.push_back(std::async(std::launch::async, [app = handle(), i] { return app.manage<Port>(Port{i}); }));
    }
    int winners = 0;
    int winner = -1;
    for (int i = 0; i < threads; ++i) {
        if (stored[i].get()) {
            ++winners;
            winner = i;
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(handle().try_state<Port>()->value, winner);
}

using Invoke = FakeApp;

TEST_F(Invoke, RunsInlineOnTheMainThread)
{
    start();
    // Called on the main thread, invoke runs the work inline and wraps its value in Result, so no
    // pump is needed.
    Result<int> answer = handle().invoke([this] { return handle().on_main_thread() ? 42 : -1; });
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, 42);
}

// Four worker threads block in invoke; the test pumps until every future is ready, then checks
// that each piece of work ran on the test's own thread.
TEST_F(Invoke, CarriesWorkFromOtherThreadsToTheMainThread)
{
    start();
    const std::thread::id main_thread = std::this_thread::get_id();
    constexpr int callers = 4;
    std::vector<std::future<Result<std::thread::id>>> answers;
    for (int i = 0; i < callers; ++i) {
        answers.push_back(std::async(
            std::launch::async, [app = handle()] { return app.invoke([] { return std::this_thread::get_id(); }); }));
    }
    auto all_ready = [&] {
        for (auto& answer : answers) {
            // A zero wait only polls readiness, so the check never blocks the pumping thread.
            if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        }
        return true;
    };
    // The callers' work only executes while this thread pumps; the assertion fails if they are not
    // all answered within wait_limit.
    ASSERT_TRUE(fake->pump_until(all_ready, wait_limit));
    for (auto& answer : answers) {
        Result<std::thread::id> ran_on = answer.get();
        ASSERT_TRUE(ran_on.ok()) << ran_on.error();
        EXPECT_EQ(*ran_on, main_thread);
    }
}

TEST_F(Invoke, ResultOfTheWorkIsPassedOnUnwrapped)
{
    start();
    // Work that already returns Status comes back as that Status, not nested in another Result, so
    // the "refused" text is seen directly.
    auto answer = std::async(std::launch::async,
                             [app = handle()] { return app.invoke([]() -> Status { return fail("refused"); }); });
    ASSERT_TRUE(fake->pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 wait_limit));
    Status status = answer.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "refused");
}

// Once the loop has stopped, invoke from either thread returns the stopped error without running
// the work, and post returns false.
TEST_F(Invoke, AnswersAnErrorOnceTheLoopHasStopped)
{
    start();
    handle().exit(0);
    // The pump lets the queued exit take effect, after which exit_code holds 0.
    fake->pump();
    ASSERT_EQ(application->exit_code(), 0);

    std::atomic<bool> ran = false;
    Status from_main = handle().invoke([&] { ran = true; });
    Status from_other =
        std::async(std::launch::async, [app = handle(), &ran] { return app.invoke([&] { ran = true; }); }).get();
    for (const Status& status : {from_main, from_other}) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), event_loop_stopped_text);
    }
    EXPECT_FALSE(ran);
    EXPECT_FALSE(handle().post([] {}));
}

TEST_F(Invoke, WaitingCallerIsReleasedWhenTheApplicationEnds)
{
    start();
    // kept outlives application.reset(), so the worker's invoke still reaches the runtime after
    // the App is gone.
    AppHandle kept = handle();
    std::atomic<bool> calling = false;
    std::atomic<bool> ran = false;
    auto answer = std::async(std::launch::async, [kept, &calling, &ran] {
        calling = true;
        return kept.invoke([&] { ran = true; });
    });
    while (!calling) std::this_thread::yield();
    application.reset(); // never pumped: the queued work is dropped
    // calling is set just before invoke, so the reset can land before or after the work is queued;
    // in both cases the caller must be released with the stopped error.
    ASSERT_EQ(answer.wait_for(wait_limit), std::future_status::ready) << "invoke kept waiting";
    Status status = answer.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), event_loop_stopped_text);
    EXPECT_FALSE(ran);
}

using RunEvents = FakeApp;

// Expected order: Ready from start, Reopen while main is visible, Reopen after hiding it, then
// Exit carrying 7. Exit also sets the exit code, requests quit without restart and removes the
// window.
TEST_F(RunEvents, ReadyReopenAndExitReachTheHandlerInOrder)
{
    start();
    Window main = build_window(window_config("main"));
    fake->reopen();
    ASSERT_TRUE(main.hide().ok());
    fake->reopen();
    handle().exit(7);
    fake->pump();

    ASSERT_EQ(run_events.size(), 4u);
    EXPECT_EQ(run_events[0].kind, RunEventKind::Ready);
    EXPECT_EQ(run_events[1].kind, RunEventKind::Reopen);
    EXPECT_TRUE(run_events[1].has_visible_windows);
    EXPECT_EQ(run_events[2].kind, RunEventKind::Reopen);
    EXPECT_FALSE(run_events[2].has_visible_windows);
    EXPECT_EQ(run_events[3].kind, RunEventKind::Exit);
    EXPECT_EQ(run_events[3].exit_code, 7);
    EXPECT_EQ(application->exit_code(), 7);
    EXPECT_TRUE(fake->quit_requested());
    EXPECT_FALSE(fake->restart_requested());
    EXPECT_FALSE(fake->has_window("main"));
}

// post still accepts work queued behind the exit, but the pump ends at the exit and never runs it.
TEST_F(RunEvents, WorkQueuedBehindAnExitIsDropped)
{
    start();
    bool ran = false;
    handle().exit(0);
    ASSERT_TRUE(handle().post([&] { ran = true; }));
    fake->pump();
    EXPECT_EQ(application->exit_code(), 0);
    EXPECT_FALSE(ran);
}

// restart ends the loop with the same Exit event and also sets restart_requested on the backend.
TEST_F(RunEvents, RestartEndsTheLoopAndStartsAfresh)
{
    start();
    handle().restart();
    fake->pump();
    ASSERT_FALSE(run_events.empty());
    EXPECT_EQ(run_events.back().kind, RunEventKind::Exit);
    EXPECT_TRUE(fake->restart_requested());
}

// Closing panel leaves main open, so there is no exit code yet; closing main, the last window,
// ends with code 0 and an Exit event.
TEST_F(RunEvents, ClosingTheLastWindowEndsTheApplication)
{
    start();
    build_window(window_config("main"));
    build_window(window_config("panel"));
    fake->request_close("panel");
    fake->pump();
    EXPECT_FALSE(application->exit_code().has_value());
    fake->request_close("main");
    fake->pump();
    EXPECT_EQ(application->exit_code(), 0);
    EXPECT_EQ(run_events.back().kind, RunEventKind::Exit);
}

// The quit menu ends the loop through the same Exit event as exit(0); its window is only removed
// by the next pump.
TEST_F(RunEvents, TheMenusQuitEndsTheLoopThroughTheExitEvent)
{
    start();
    build_window(window_config("main"));
    fake->choose_quit();
    // The menu's handler returns before the window it belongs to goes.
    EXPECT_TRUE(fake->has_window("main"));
    fake->pump();

    ASSERT_EQ(run_events.size(), 2u);
    EXPECT_EQ(run_events[1].kind, RunEventKind::Exit);
    EXPECT_EQ(run_events[1].exit_code, 0);
    EXPECT_EQ(application->exit_code(), 0);
    EXPECT_TRUE(fake->quit_requested());
    EXPECT_FALSE(fake->restart_requested());
    EXPECT_FALSE(fake->has_window("main"));
}

using SetupHookRun = FakeApp;

// The setup hook runs inside start, once, on the main thread, and before Ready, which is the only
// event recorded so far.
TEST_F(SetupHookRun, RunsOnceOnTheMainThreadBeforeTheReadyEvent)
{
    std::vector<std::string> seen;
    start(std::move(AppBuilder().setup([&](const AppHandle& app) -> Status {
        seen.push_back(app.on_main_thread() ? "setup on main" : "setup elsewhere");
        return {};
    })));
    ASSERT_EQ(seen, std::vector<std::string>{"setup on main"});
    ASSERT_EQ(run_events.size(), 1u);
    EXPECT_EQ(run_events[0].kind, RunEventKind::Ready);
}

// A setup error becomes run's error. Ready is never delivered, the handle refuses posts, and a
// window the hook built is neither registered nor left open in the backend.
TEST(SetupFailure, EndsTheApplicationWithTheSetupError)
{
    auto backend = std::make_unique<FakeBackend>();
    // The reference is taken before ownership of the backend moves into the builder, so the early
    // window can be inspected afterwards.
    FakeBackend& fake = *backend;
    Result<App> built = AppBuilder()
                            .setup([](const AppHandle& app) -> Status {
                                Result<Window> early = WindowBuilder(app, window_config("early")).build();
                                if (!early) return fail(early.error());
                                return fail("no main window");
                            })
                            .build(test_context(), std::move(backend));
    ASSERT_TRUE(built.ok()) << built.error();
    App app = std::move(built).value();
    bool ready = false;
    Result<int> ran = app.run([&](const AppHandle&, const RunEvent&) { ready = true; });
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error(), "no main window");
    EXPECT_FALSE(ready);
    EXPECT_FALSE(app.handle().post([] {}));
    EXPECT_FALSE(app.handle().get_window("early").has_value());
    EXPECT_TRUE(fake.window("early").destroyed);
}

// Setup starts a worker that invokes on the main thread and then exits with 5 if the work ran
// there, 1 otherwise; run must keep looping until that exit arrives.
TEST(RunLoop, RunsUntilAnotherThreadEndsIt)
{
    auto backend = std::make_unique<FakeBackend>();
    std::thread worker;
    Result<App> built = AppBuilder()
                            .setup([&worker](const AppHandle& app) -> Status {
                                worker = std::thread([app] {
                                    Result<bool> on_main = app.invoke([app] { return app.on_main_thread(); });
                                    app.exit(on_main.ok() && *on_main ? 5 : 1);
                                });
                                return {};
                            })
                            .build(test_context(), std::move(backend));
    ASSERT_TRUE(built.ok()) << built.error();
    App app = std::move(built).value();
    Result<int> code = app.run([](const AppHandle&, const RunEvent&) {});
    // The worker is joined only after run returns, because its exit call is what ends run.
    worker.join();
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, 5);
}

// A configured window with create set to false is not opened; the other is, and both stay in the
// config.
TEST_F(FakeApp, ConfiguredWindowsAreOpenedAtStartUnlessMarkedOtherwise)
{
    AppContext context = test_context();
    context.config.windows.push_back(window_config("main"));
    context.config.windows.back().create = false;
    context.config.windows.push_back(window_config("splash"));
    start(AppBuilder(), std::move(context));
    EXPECT_FALSE(fake->has_window("main"));
    EXPECT_TRUE(fake->has_window("splash"));
    EXPECT_EQ(handle().config().windows.size(), 2u);
}

// A blocking task keeps spawning follow-up tasks; destroying the App must refuse one with the
// runtime-stopped error, which the task returns as its value. Spawns on the kept handle afterwards
// are refused the same way.
TEST_F(FakeApp, TasksSpawnedWhileOrAfterTheApplicationEndsAreRefused)
{
    start();
    AppHandle kept = handle();
    std::atomic<bool> following = false;
    // Keeps spawning follow-up tasks until one is refused, as a polling feature would.
    auto follower = kept.spawn_blocking([kept, &following]() -> Result<std::string> {
        const auto give_up = std::chrono::steady_clock::now() + wait_limit;
        while (std::chrono::steady_clock::now() < give_up) {
            following = true;
            Result<int> next = kept.spawn([] { return 1; }).wait();
            if (!next) return next.error();
        }
        return fail("no follow-up task was refused");
    });
    // Waits at most wait_limit for the follower to start, so the reset happens while it is
    // spawning.
    const auto started_by = std::chrono::steady_clock::now() + wait_limit;
    while (!following && std::chrono::steady_clock::now() < started_by) std::this_thread::yield();
    ASSERT_TRUE(following) << "the following task never ran";

    application.reset();
    const std::string refused = "the task was dropped because its runtime stopped";
    auto ended = follower.wait_for(wait_limit);
    ASSERT_TRUE(ended.has_value()) << "the following task kept running";
    ASSERT_TRUE(ended->ok()) << ended->error();
    // ended is an optional holding a Result, so two dereferences reach the returned string.
    EXPECT_EQ(**ended, refused);

    Result<int> late = kept.spawn([] { return 2; }).wait();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), refused);
}

// An empty identifier makes build fail with a fixed message.
TEST(AppBuild, RefusesAContextWithoutIdentifier)
{
    AppContext context = test_context();
    context.config.identifier.clear();
    Result<App> built = AppBuilder().build(std::move(context), std::make_unique<FakeBackend>());
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "The application has no identifier.");
}

} // namespace
} // namespace tovan::testing
