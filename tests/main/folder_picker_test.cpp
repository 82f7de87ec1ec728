/*
 * Tests the tovan_pick_folder command by scripting the desktop chooser's outcomes and checking the
 * reply each calling page gets. Each test calls start() to bring up the shell. It then queues
 * outcomes on platform.folder_picker, sends the command as a page identified by window label and
 * URL, and compares the resolved or rejected reply. The fake chooser records every prompt, the
 * thread each opening ran on, and how many choosers are open, so tests can check when and where
 * the chooser ran, not only the answer.
 */
#include "main/folder_picker.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell_app.h"

namespace tovan::testing {
namespace {

using Kind = FolderPickerOutcome::Kind;

// The Studio's own page on port 4317, used as the calling page wherever the caller does not
// matter.
constexpr const char* studio_page = "http://127.0.0.1:4317/";

class PickFolder : public ShellApp {};

TEST_F(PickFolder, AnswersThePathNullOrTheFailureSentence)
{
    // A chosen path passes through unchanged, while an empty chosen path and a cancel both resolve
    // to null. A NotStarted outcome has its detail appended to the failure sentence, but a Failed
    // outcome's detail is replaced by a fixed sentence.
    start();
    struct Case {
        FolderPickerOutcome outcome;
        PageReply expected;
    } cases[] = {
        {{Kind::Chosen, "/home/ada/Projects/"}, resolved("/home/ada/Projects/")},
        {{Kind::Chosen, ""}, resolved(nullptr)},
        {{Kind::Cancelled, {}}, resolved(nullptr)},
        {{Kind::NotStarted, "no display"}, rejected("Could not open folder picker: no display")},
        {{Kind::Failed, "the chooser gave no local folder"}, rejected("Could not open the folder picker.")},
    };
    for (const Case& c : cases) {
        // One outcome is queued per call, so each case's chooser closes with exactly its own
        // outcome.
        platform.folder_picker->script(c.outcome);
        expect_reply(call("main", studio_page, "tovan_pick_folder"), c.expected);
    }
    // Every case opened one chooser with the same prompt, so there are five identical prompts in
    // order.
    EXPECT_EQ(platform.folder_picker->prompts(), std::vector<std::string>(std::size(cases), "Open folder in Tovan"));
}

// The chooser is the desktop's: it is shown on the main thread, whatever page asked, and its
// starting folder is the desktop's choice whatever the page passes.
TEST_F(PickFolder, AnyGrantedPageMayAskAndTheChooserRunsOnTheMainThread)
{
    start();
    // Outcomes are taken in the order queued, so the first call gets the first folder and the
    // second call the second.
    platform.folder_picker->script({Kind::Chosen, "/a/"});
    platform.folder_picker->script({Kind::Chosen, "/b/"});
    // The extra arguments and the other origin's page do not change the answer: the call still
    // resolves to the queued folder.
    expect_reply(call("popup-7", "http://localhost:4400/elsewhere", "tovan_pick_folder",
                      {{"initialFolder", "/somewhere"}, {"workspace", nullptr}}),
                 resolved("/a/"));
    expect_reply(call("panel", "http://127.0.0.1:4317/panel", "tovan_pick_folder"), resolved("/b/"));
    // Both openings ran on the test thread, which is where the main loop is pumped.
    EXPECT_EQ(platform.folder_picker->calling_threads(), std::vector<std::thread::id>(2, std::this_thread::get_id()));
}

TEST_F(PickFolder, MistypedArgumentsAreRefusedBeforeAnyChooserOpens)
{
    start();
    Result<PageReply> reply = call("main", studio_page, "tovan_pick_folder", {{"workspace", 3}});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->kind, PageReplyKind::Rejected);
    EXPECT_TRUE(
        reply->value.get<std::string>().starts_with("invalid args `workspace` for command `tovan_pick_folder`: "))
        << reply->value;
    // No prompt was recorded, which shows the argument failure came before any chooser opened.
    EXPECT_TRUE(platform.folder_picker->prompts().empty());
}

// Each call waits for its own chooser without holding up the main loop or the other call.
TEST_F(PickFolder, TwoChoosersOpenAtOnceAnswerTheirOwnCalls)
{
    start();
    show_page("main", studio_page);
    auto no_args = [] { return CommandArgs::from_json(nlohmann::json::object()); };
    // invoke_command returns a call index without waiting for the reply, so both calls are in
    // flight together.
    size_t first = fake->invoke_command("main", studio_page, "tovan_pick_folder", no_args());
    size_t second = fake->invoke_command("main", studio_page, "tovan_pick_folder", no_args());
    // Both choosers being open at once shows that neither call blocks the main loop or the other
    // call.
    ASSERT_TRUE(fake->pump_until([&] { return platform.folder_picker->open_count() == 2; }, wait_limit));

    // The two calls race to the main thread, so either may own the chooser that opened first.
    auto answered = [&](size_t call) { return fake->command_reply(call).has_value(); };
    ASSERT_TRUE(platform.folder_picker->close_next({Kind::Chosen, "/one/"}));
    ASSERT_TRUE(fake->pump_until([&] { return answered(first) || answered(second); }, wait_limit));
    size_t chosen = answered(first) ? first : second;
    size_t other = chosen == first ? second : first;
    // The call that did not answer is still waiting on its own chooser, which is closed next.
    EXPECT_FALSE(answered(other));
    ASSERT_TRUE(platform.folder_picker->close_next({Kind::Cancelled, {}}));
    ASSERT_TRUE(fake->pump_until([&] { return answered(other); }, wait_limit));

    EXPECT_EQ(fake->command_reply(chosen)->value, "/one/");
    EXPECT_EQ(fake->command_reply(other)->value, nullptr);
}

TEST_F(PickFolder, WithoutADesktopChooserTheCallIsRejected)
{
    // The second argument starts the shell on a desktop with no folder chooser, so the call fails
    // before any chooser can open.
    start(4317, false);
    expect_reply(call("main", studio_page, "tovan_pick_folder"),
                 rejected("Could not open folder picker: this desktop has no folder chooser"));
}

} // namespace
} // namespace tovan::testing
