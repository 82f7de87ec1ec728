/*
 * Tests the notification commands the shell offers to web pages, on the test shell with a fake
 * notification centre and a fake backend. A plain test checks how the centre's authorization
 * combines with a marker file, which records that the program already asked, into the names on,
 * off, ask and pending. The NotifyCommands fixture points XDG_DATA_HOME into a scratch folder
 * before starting the app with notifications, so the marker lives in the app's data folder as
 * notifications-asked. The other tests go through call with a window label and a page URL,
 * checking the page gate, when permission is asked, the welcome notification, how the marker is
 * written, and how notify texts are cleaned.
 */
#include "notify/notify_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "../base/scratch_folder.h"
#include "../base/write_faults.h"
#include "base/file.h"
#include "shell_app.h"

namespace tovan {
namespace {

using testing::expect_reply;
using testing::rejected;
using testing::resolved;

// Only this exact page passes; the tests show the same host on another path or port is refused.
const std::string main_page = "http://127.0.0.1:4317/";
const std::string refusal = "Only the Tovan Studio page can post notifications.";

class NotifyCommands : public testing::ShellApp {
protected:
    void SetUp() override
    {
        // The application data folder follows XDG_DATA_HOME; each test runs in a process of its own.
        ::setenv("XDG_DATA_HOME", (folder / "xdg").c_str(), 1);
        // Set before start(), which builds the app with the notification commands.
        with_notifications = true;
        start();
    }

    std::filesystem::path marker() const
    {
        // Falls back to a path under the scratch folder that nothing creates if the app has no
        // data folder.
        return app().app_data_dir().value_or(folder / "none") / "notifications-asked";
    }

    ScratchFolder folder;
};

TEST(NotificationPermission, CombinesTheCentresAnswerWithTheMarker)
{
    struct Case {
        NotificationAuthorization authorization;
        bool asked;
        std::string_view name;
    } cases[] = {
        {NotificationAuthorization::Allowed, false, "on"},
        {NotificationAuthorization::Allowed, true, "on"},
        {NotificationAuthorization::Denied, false, "off"},
        {NotificationAuthorization::Denied, true, "off"},
        {NotificationAuthorization::NotDetermined, false, "ask"},
        {NotificationAuthorization::NotDetermined, true, "pending"},
        {NotificationAuthorization::Unknown, false, "ask"},
        {NotificationAuthorization::Unknown, true, "pending"},
    };
    // Allowed and Denied give on and off whatever the marker says. NotDetermined and Unknown give
    // ask before the marker exists and pending after.
    for (const Case& c : cases)
        EXPECT_EQ(notification_permission_name(permission_from(c.authorization, c.asked)), c.name)
            << static_cast<int>(c.authorization) << " " << c.asked;
}

TEST_F(NotifyCommands, OnlyTheStudioMainPage)
{
    // Every notify command is refused from the panel page, and tovan_notify is refused from the
    // main window on port 4400.
    for (const char* command : {"tovan_notify_state", "tovan_notify_enable", "tovan_notify_settings"})
        expect_reply(call("panel", "http://127.0.0.1:4317/panel", command), rejected(refusal));
    expect_reply(call("main", "http://127.0.0.1:4400/", "tovan_notify", {{"title", "t"}, {"body", "b"}}),
                 rejected(refusal));
    // The refused calls opened no settings; the one from the main page opens them once.
    EXPECT_EQ(platform.notification_centre->settings_opened(), 0);
    expect_reply(call("main", main_page, "tovan_notify_settings"), resolved(true));
    EXPECT_EQ(platform.notification_centre->settings_opened(), 1);
}

TEST_F(NotifyCommands, EnableAsksOnceAndOnlyWhenUndecided)
{
    // A decided authorization is answered as it stands: no request is made and no marker is
    // written.
    platform.notification_centre->set_authorization(NotificationAuthorization::Allowed);
    expect_reply(call("main", main_page, "tovan_notify_enable"), resolved("on"));
    platform.notification_centre->set_authorization(NotificationAuthorization::Denied);
    expect_reply(call("main", main_page, "tovan_notify_enable"), resolved("off"));
    EXPECT_FALSE(path_exists(marker()));
    EXPECT_EQ(platform.notification_centre->permission_requests(), 0);

    platform.notification_centre->set_authorization(NotificationAuthorization::NotDetermined);
    // Undecided: the first enable writes the marker, asks once and answers with the request's
    // outcome, here off.
    platform.notification_centre->set_request_outcome(PermissionRequestOutcome::Denied);
    expect_reply(call("main", main_page, "tovan_notify_enable"), resolved("off"));
    EXPECT_EQ(read_file(marker()).value_or(""), "asked\n");
    // The marker stays; macOS still undecided: pending, without asking again.
    expect_reply(call("main", main_page, "tovan_notify_enable"), resolved("pending"));
    expect_reply(call("main", main_page, "tovan_notify_state"), resolved("pending"));
    // One request over all three calls made after the centre became undecided.
    EXPECT_EQ(platform.notification_centre->permission_requests(), 1);
}

TEST_F(NotifyCommands, AFailedRequestShowsTheWelcomeNotification)
{
    // No usable centre: the request fails at once, and the welcome goes through the framework.
    platform.notification_centre->set_available(false);
    // The request fails, the reply is pending, and the welcome shows instead; a second enable
    // below adds no second welcome.
    expect_reply(call("main", main_page, "tovan_notify_enable"), resolved("pending"));
    ASSERT_EQ(fake->notifications().size(), 1u);
    EXPECT_EQ(fake->notifications()[0].title, "Tovan notifications are on");
    EXPECT_EQ(fake->notifications()[0].body, "Tovan will tell you here when a Tovan finishes or needs you.");
    EXPECT_EQ(platform.notification_centre->permission_requests(), 0);
    expect_reply(call("main", main_page, "tovan_notify_enable"), resolved("pending"));
    EXPECT_EQ(fake->notifications().size(), 1u);
}

TEST_F(NotifyCommands, AWelcomeThatCannotShowFailsEnable)
{
    platform.notification_centre->set_authorization(NotificationAuthorization::NotDetermined);
    platform.notification_centre->set_request_outcome(PermissionRequestOutcome::Failed);
    // The request and the welcome both fail, so enable rejects with the framework's message, yet
    // the marker is still written.
    fake->fail_notifications("Notifications are unavailable: there is no session bus.");
    expect_reply(call("main", main_page, "tovan_notify_enable"),
                 rejected("Notifications are unavailable: there is no session bus."));
    EXPECT_TRUE(path_exists(marker()));
}

// A marker that cannot be written is not left half-written: nothing says the program asked, so
// the permission stays "ask" and the next enable asks. A marker that is written is the user's alone.
TEST_F(NotifyCommands, TheMarkerIsWrittenWholeAndPrivateOrNotAtAll)
{
    platform.notification_centre->set_authorization(NotificationAuthorization::NotDetermined);
    platform.notification_centre->set_request_outcome(PermissionRequestOutcome::NoAnswer);
    {
        // While full lives, the marker write fails; the block ends it before the next call.
        FileSizeLimit full;
        // With NoAnswer and no marker written, the reply stays ask.
        expect_reply(call("main", main_page, "tovan_notify_enable"), resolved("ask"));
    }
    EXPECT_FALSE(path_exists(marker()));
    // Not even a partial or temporary file is left in the data folder.
    EXPECT_TRUE(std::filesystem::is_empty(marker().parent_path()));
    expect_reply(call("main", main_page, "tovan_notify_state"), resolved("ask"));
    // No request was made, so the marker is written before the centre is asked, and a failed write
    // stops the request.
    EXPECT_EQ(platform.notification_centre->permission_requests(), 0);

    // A umask of 002 would leave new files group-writable; the modes checked below show the marker
    // and its folder do not follow it.
    ScopedUmask group_writable(002);
    expect_reply(call("main", main_page, "tovan_notify_enable"), resolved("pending"));
    EXPECT_EQ(platform.notification_centre->permission_requests(), 1);
    EXPECT_EQ(read_file(marker()).value_or(""), "asked\n");
    EXPECT_EQ(mode_of(marker()), 0600);
    EXPECT_EQ(mode_of(marker().parent_path()), 0700);
}

TEST_F(NotifyCommands, NotifyShowsCleanedTextsOnlyWhenOn)
{
    struct Case {
        std::string title;
        std::string body;
        std::string shown_title;
        std::optional<std::string> shown_body;
    } cases[] = {
        {"  Build\n done\t ", "All\r\n  tests   passed", "Build done", "All tests passed"},
        {" \n ", "", "Tovan", std::nullopt},
        {std::string(100, 'x'), std::string(300, 'y'), std::string(79, 'x') + "\u2026",
         std::string(199, 'y') + "\u2026"},
    };
    // Per the cases: runs of spaces, tabs and newlines become one space and the ends are trimmed.
    // A blank title becomes "Tovan" and an empty body none. A 100-character title is cut to 79
    // characters plus an ellipsis, and a 300-character body to 199 plus one.
    for (const Case& c : cases) {
        std::size_t shown = fake->notifications().size();
        expect_reply(call("main", main_page, "tovan_notify", {{"title", c.title}, {"body", c.body}}), resolved(true));
        ASSERT_EQ(fake->notifications().size(), shown + 1);
        EXPECT_EQ(fake->notifications().back().title, c.shown_title);
        EXPECT_EQ(fake->notifications().back().body, c.shown_body);
    }
    std::size_t shown = fake->notifications().size();
    // Only Allowed lets a notification through: Denied and NotDetermined resolve false and show
    // nothing.
    for (NotificationAuthorization other :
         {NotificationAuthorization::Denied, NotificationAuthorization::NotDetermined}) {
        platform.notification_centre->set_authorization(other);
        expect_reply(call("main", main_page, "tovan_notify", {{"title", "t"}, {"body", "b"}}), resolved(false));
    }
    EXPECT_EQ(fake->notifications().size(), shown);
    platform.notification_centre->set_authorization(NotificationAuthorization::Allowed);
    // A framework that cannot show notifications turns the reply into a rejection with its
    // message.
    fake->fail_notifications("refused");
    expect_reply(call("main", main_page, "tovan_notify", {{"title", "t"}, {"body", "b"}}), rejected("refused"));
}

} // namespace
} // namespace tovan
