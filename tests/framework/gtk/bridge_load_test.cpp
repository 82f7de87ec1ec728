// The bridge under load: one page keeps 64 calls in flight, answered on the main thread and by
// tasks of the runtime (some of which go on to work on the main thread after answering). Every
// call settles with its own answer, and the engine's objects of every call are released on the
// main thread, whichever thread answered and whichever thread let go of the call last.

#include "gtk_app_fixture.h"
#include "reply_release_probe.h"

#include <atomic>
#include <optional>

namespace tovan::test {
namespace {

using namespace std::chrono_literals;

constexpr int CALLS = 4000;
constexpr int IN_FLIGHT = 64;

// The commands the page cycles through: "echo" answers on the main thread, the others from tasks.
const char* const TASK_COMMANDS[] = {"task_echo", "task_then_main", "blocking_echo"};

class BridgeUnderLoad : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        for (const char* command : TASK_COMMANDS)
            context.grants.allow[command].push_back(CommandGrant{{"main"}, {}, std::nullopt});
        more_commands = [this](CommandCall& call) { return run_as_task(call); };
        start();
        loaded_window(config("main"), contract::FIRST_PAGE);
    }

    // Moves the call into a task, as the shell's gateway does with its task commands; the task
    // answers with the call's arguments.
    bool run_as_task(CommandCall& call)
    {
        bool blocking = call.name == "blocking_echo";
        bool then_main = call.name == "task_then_main";
        if (!blocking && !then_main && call.name != "task_echo") return false;
        AppHandle application = call.app;
        auto work = [this, then_main, call = std::optional<CommandCall>(std::move(call))]() mutable {
            if (!call->app.on_main_thread()) answered_off_main.fetch_add(1);
            call->reply.resolve({{"echo", call->args.json()}});
            // More work on the main thread after the answer, as a body that brings a window
            // forward once it has answered does. The main thread has passed the answer on to the
            // page by the time this returns, so the task lets go of the call last.
            if (then_main) (void)call->app.invoke([] { return true; });
            call.reset();
            tasks_done.fetch_add(1);
        };
        if (blocking)
            (void)application.spawn_blocking(std::move(work));
        else
            (void)application.spawn(std::move(work));
        return true;
    }

    std::atomic<int> answered_off_main{0};
    std::atomic<int> tasks_done{0};
};

TEST_F(BridgeUnderLoad, EveryCallIsAnsweredAndItsRepliesAreReleasedOnTheMainThread)
{
    const std::size_t released_off_main_before = replies_released_off_main_thread();
    Result<nlohmann::json> tally =
        call_in_page(view("main"), R"(
const names = ['echo', 'task_echo', 'task_then_main', 'blocking_echo'];
const total = Number(calls);
const tally = { answered: 0, wrong: 0, failed: [] };
let issued = 0;
async function lane() {
  while (issued < total) {
    const n = issued++;
    const name = names[n % names.length];
    try {
      const reply = await window.tovanInvoke(name, { n });
      if (reply && reply.echo && reply.echo.n === n) tally.answered++;
      else tally.wrong++;
    } catch (error) {
      if (tally.failed.length < 5) tally.failed.push(name + ': ' + String(error));
    }
  }
}
await Promise.all(Array.from({ length: Number(inFlight) }, lane));
return tally;)",
                     {{"calls", std::to_string(CALLS)}, {"inFlight", std::to_string(IN_FLIGHT)}}, 180s);
    ASSERT_TRUE(tally) << tally.error();
    EXPECT_EQ((*tally)["answered"], CALLS) << tally->dump();
    EXPECT_EQ((*tally)["wrong"], 0) << tally->dump();
    EXPECT_EQ((*tally)["failed"], nlohmann::json::array()) << tally->dump();

    const int task_calls = CALLS / 4 * 3;
    ASSERT_TRUE(pump_until([&] { return tasks_done.load() == task_calls; }, contract::WAIT))
        << tasks_done.load() << " of " << task_calls << " tasks ended";
    EXPECT_EQ(answered_off_main.load(), task_calls) << "the tasks did not answer from other threads";
    EXPECT_EQ(replies_released_off_main_thread() - released_off_main_before, 0u);
    EXPECT_EQ(driver.backend().pending_bridge_replies(), 0u);
}

} // namespace
} // namespace tovan::test
