/*
 * Checks decision notifications. Setup registers one category with Deny and Allow once buttons,
 * only once per application, and reports on stderr. The page's tovan_notify_decision command posts
 * a notification under "tovan-decision:<task>:<request>". The user's response to it becomes a
 * script in the main window calling window.tovanToastDecision. ShellApp supplies fake windows and
 * calls; the platform supplies a fake notification centre.
 */
#include "toast/decision_toasts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "shell_app.h"

namespace tovan {
namespace {

using testing::expect_reply;
using testing::rejected;
using testing::resolved;

// Only this page may post; the panel on the same host is rejected.
const std::string main_page = "http://127.0.0.1:4317/";

class DecisionToasts : public testing::ShellApp {
protected:
    void SetUp() override
    {
        start();
        show_page("main", main_page);
    }

    // Runs the setup on the main thread, with the log thread run at once.
    std::string set_up()
    {
        ::testing::internal::CaptureStderr();
        (void)app().invoke([this] {
            // The runner passed in calls the body at once, so the log line is already on stderr
            // when it is captured.
            setup_decision_notifications(app(), [](const std::string&, std::function<void()> body) { body(); });
        });
        return ::testing::internal::GetCapturedStderr();
    }

    // Counts the main window's requests of one kind, to tell whether a response brought the window
    // forward.
    std::size_t requests(WindowRequestKind kind) const
    {
        const auto& all = fake->window("main").requests;
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), kind));
    }

    void respond(std::string action, std::string identifier)
    {
        (void)app().invoke([&] { platform.notification_centre->respond({action, identifier}); });
    }
};

TEST_F(DecisionToasts, SetupRegistersTheCategoryAndLogsItsButtons)
{
    // The line names the category, then each action with its title and option, then the delegate
    // state.
    EXPECT_EQ(set_up(), "tovan-notify: decision buttons registered: tovan-decision [tovan-deny \"Deny\" destructive] "
                        "[tovan-allow-once \"Allow once\" authentication-required] (delegate true)\n");
    ASSERT_EQ(platform.notification_centre->registrations().size(), 1u);
    EXPECT_EQ(platform.notification_centre->registrations()[0], decision_category());
    // Once per application: a second setup leaves the handler and the category as they are.
    EXPECT_EQ(set_up(), "");
    EXPECT_EQ(platform.notification_centre->registrations().size(), 1u);
}

TEST_F(DecisionToasts, SetupLinesWhenTheCentreListsNothingOrCannotAnswer)
{
    // When the centre does not list categories, setup reports that instead of the buttons.
    platform.notification_centre->set_lists_categories(false);
    EXPECT_EQ(set_up(), "tovan-notify: macOS did not list the notification categories in time (delegate true)\n");
}

TEST_F(DecisionToasts, NoCentreNoSetup)
{
    // With no centre, setup says nothing, and a post resolves false rather than being rejected.
    platform.notification_centre->set_available(false);
    EXPECT_EQ(set_up(), "");
    EXPECT_TRUE(platform.notification_centre->registrations().empty());
    expect_reply(call("main", main_page, "tovan_notify_decision",
                      {{"taskId", "t"}, {"requestId", "r"}, {"title", "x"}, {"body", "y"}}),
                 resolved(false));
}

TEST_F(DecisionToasts, ResponsesReachThePageAsToasts)
{
    // Setup has to have logged before responses can be handled.
    ASSERT_FALSE(set_up().empty());
    struct Case {
        std::string action;
        std::string identifier;
        std::optional<std::string> script;
        // forward marks responses that should show the window and set tovanDesktopHidden to false:
        // allow-once and the default click, but not deny. Dismissal and identifiers with too many
        // or too few parts, an empty task, another prefix or a quote produce no script at all.
        bool forward;
    } cases[] = {
        {"tovan-allow-once", "tovan-decision:task-1:req_2",
         R"(window.tovanToastDecision&&window.tovanToastDecision("task-1","req_2","allow-once"))", true},
        {"tovan-deny", "tovan-decision:task-1:req_2",
         R"(window.tovanToastDecision&&window.tovanToastDecision("task-1","req_2","cancelled"))", false},
        {"default", "tovan-decision:t:r", R"(window.tovanToastDecision&&window.tovanToastDecision("t","r","open"))",
         true},
        {"dismiss", "tovan-decision:t:r", std::nullopt, false},
        {"tovan-deny", "tovan-decision:a:b:c", std::nullopt, false},
        {"tovan-deny", "tovan-decision::r", std::nullopt, false},
        {"tovan-deny", "tovan-decision:t", std::nullopt, false},
        {"tovan-deny", "other:t:r", std::nullopt, false},
        {"tovan-deny", "tovan-decision:t:r\"", std::nullopt, false},
    };
    for (const Case& c : cases) {
        std::size_t scripts = fake->window("main").scripts.size();
        std::size_t shows = requests(WindowRequestKind::Show);
        respond(c.action, c.identifier);
        const auto& all = fake->window("main").scripts;
        // Only the scripts this response added.
        std::vector<std::string> added(all.begin() + static_cast<long>(scripts), all.end());
        if (c.script) {
            ASSERT_FALSE(added.empty()) << c.identifier;
            EXPECT_EQ(added.back(), *c.script);
            // The window is marked visible exactly once for forwarded responses and never for the
            // others.
            EXPECT_EQ(std::count(added.begin(), added.end(), "window.tovanDesktopHidden=false"), c.forward ? 1 : 0);
        } else {
            EXPECT_TRUE(added.empty()) << c.action << " " << c.identifier;
        }
        EXPECT_EQ(requests(WindowRequestKind::Show), shows + (c.forward ? 1 : 0)) << c.action;
    }
    // The two forwarded cases also unminimize and focus the window.
    EXPECT_GE(requests(WindowRequestKind::Unminimize), 2u);
    EXPECT_GE(requests(WindowRequestKind::SetFocus), 2u);
}

TEST_F(DecisionToasts, NotifyDecisionPostsUnderItsIdentifier)
{
    ASSERT_FALSE(set_up().empty());
    // Surrounding spaces are trimmed, and the newline and tab become single spaces. A title left
    // empty becomes "Tovan", while an empty body stays empty.
    nlohmann::json args = {
        {"taskId", "task-1"}, {"requestId", "r-9"}, {"title", "  Ship\nit  "}, {"body", "Body\ttext"}};
    expect_reply(call("main", main_page, "tovan_notify_decision", args), resolved(true));
    args["title"] = "\n";
    args["body"] = "";
    expect_reply(call("main", main_page, "tovan_notify_decision", args), resolved(true));
    using Post = FakeNotificationCentre::Post;
    EXPECT_EQ(platform.notification_centre->posts(),
              (std::vector<Post>{{"tovan-decision:task-1:r-9", "Ship it", "Body text"},
                                 {"tovan-decision:task-1:r-9", "Tovan", ""}}));

    struct Case {
        std::string label;
        std::string url;
        nlohmann::json args;
        PageReply expected;
    } cases[] = {
        {"panel", "http://127.0.0.1:4317/panel", args, rejected("Only the Tovan Studio page can post notifications.")},
        {"main",
         main_page,
         {{"taskId", "a:b"}, {"requestId", "r"}, {"title", ""}, {"body", ""}},
         rejected("That isn't a decision Tovan knows.")},
        {"main",
         main_page,
         {{"taskId", "t"}, {"requestId", std::string(101, 'r')}, {"title", ""}, {"body", ""}},
         rejected("That isn't a decision Tovan knows.")},
    };
    for (const Case& c : cases) expect_reply(call(c.label, c.url, "tovan_notify_decision", c.args), c.expected);

    // Without permission decided, the post resolves false without reaching the centre. A post the
    // centre fails also resolves false and is counted, giving the third post.
    platform.notification_centre->set_authorization(NotificationAuthorization::NotDetermined);
    expect_reply(call("main", main_page, "tovan_notify_decision", args), resolved(false));
    platform.notification_centre->set_authorization(NotificationAuthorization::Allowed);
    platform.notification_centre->set_post_result(false);
    expect_reply(call("main", main_page, "tovan_notify_decision", args), resolved(false));
    EXPECT_EQ(platform.notification_centre->posts().size(), 3u);
}

TEST_F(DecisionToasts, AServerThatComesAfterSetupIsSetUpByTheFirstPost)
{
    // With no centre at setup nothing is registered, and the first post fails quietly.
    platform.notification_centre->set_available(false);
    EXPECT_EQ(set_up(), "");
    nlohmann::json args = {{"taskId", "t"}, {"requestId", "r"}, {"title", "x"}, {"body", "y"}};
    expect_reply(call("main", main_page, "tovan_notify_decision", args), resolved(false));
    EXPECT_TRUE(platform.notification_centre->posts().empty());
    EXPECT_TRUE(platform.notification_centre->registrations().empty());

    // The server starts later; the absence was not remembered.
    platform.notification_centre->set_available(true);
    ::testing::internal::CaptureStderr();
    // Once the centre exists, the first post runs the setup, logs it and registers the category
    // before posting.
    expect_reply(call("main", main_page, "tovan_notify_decision", args), resolved(true));
    EXPECT_NE(
        ::testing::internal::GetCapturedStderr().find("tovan-notify: decision buttons registered: tovan-decision"),
        std::string::npos);
    ASSERT_EQ(platform.notification_centre->registrations().size(), 1u);
    EXPECT_EQ(platform.notification_centre->posts().size(), 1u);
    respond("tovan-deny", "tovan-decision:t:r");
    EXPECT_EQ(fake->window("main").scripts.back(),
              "window.tovanToastDecision&&window.tovanToastDecision(\"t\",\"r\",\"cancelled\")");
    // Set up once: a further post registers nothing more.
    expect_reply(call("main", main_page, "tovan_notify_decision", args), resolved(true));
    EXPECT_EQ(platform.notification_centre->registrations().size(), 1u);
}

} // namespace
} // namespace tovan
