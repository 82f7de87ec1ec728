/*
 * Drives the confirm page commands through `call`, which takes a caller label, a page URL, a
 * command name and JSON args and returns a Result holding a PageReply. The tests cover which
 * callers are admitted. They check that turning on writes the marker "decision-confirm-on" in the
 * app data folder, while turning off first asks the scripted local-auth double. They also check
 * that a failed write keeps the earlier state, that the marker stays private under common umasks,
 * and which proof a decision returns.
 */
#include "confirm/confirm_commands.h"

#include <gtest/gtest.h>

#include "../base/small_tmpfs.h"
#include "../base/write_faults.h"
#include "base/file.h"
#include "confirm_test_support.h"

namespace tovan {
namespace {

using namespace confirm_testing;
using testing::expect_reply;
using testing::rejected;
using testing::resolved;

// The Studio's main page on port 4317, the port the identity file is written for wherever these
// tests need one.
const std::string main_page = "http://127.0.0.1:4317/";
const std::string panel_page = "http://127.0.0.1:4317/panel";
// The exact text a turned-away caller gets. CallerRules tells it apart from other rejections, so a
// call rejected for bad args still counts as admitted.
const std::string refusal = "Only the Tovan Studio page can ask for this.";

class ConfirmCommands : public ConfirmTest {
protected:
    // The expected reply of tovan_confirm_state and of a successful tovan_confirm_set. The
    // platform is macos in every expectation here, and the method defaults to password, the
    // double's method unless a test sets another.
    nlohmann::json state(bool enabled, std::string method = "password")
    {
        return {{"enabled", enabled}, {"method", method}, {"platform", "macos"}};
    }
    // Reads the setting from the disk directly, so these checks do not rest on the state command.
    bool marker_on() { return decision_confirm_is_on(app_folder()); }
};

TEST_F(ConfirmCommands, CallerRules)
{
    // The decision cases send an empty payload and mac, so an admitted decision call still ends in
    // some rejection. Only the exact refusal text marks a caller as turned away.
    write_identity_file(studio_folder(), 4317);
    struct Case {
        std::string label;
        std::string url;
        std::string command;
        nlohmann::json args;
        bool admitted;
    } cases[] = {
        {"main", main_page, "tovan_confirm_state", {}, true},
        {"panel", panel_page, "tovan_confirm_state", {}, false},
        {"main", panel_page, "tovan_confirm_set", {{"enabled", false}}, false},
        {"popup-1", main_page, "tovan_confirm_set", {{"enabled", false}}, false},
        {"main", "http://127.0.0.1:4317/?x=1", "tovan_confirm_set", {{"enabled", false}}, true},
        {"main", "http://localhost:4317/?x=1", "tovan_confirm_set", {{"enabled", false}}, false},
        {"panel", "http://localhost:4317/panel", "tovan_confirm_decision", {{"payload", ""}, {"mac", ""}}, false},
        // The decision check admits the panel page too.
        {"panel", panel_page, "tovan_confirm_decision", {{"payload", ""}, {"mac", ""}}, true},
        {"main", main_page, "tovan_confirm_decision", {{"payload", ""}, {"mac", ""}}, true},
        {"popup-7", panel_page, "tovan_confirm_decision", {{"payload", ""}, {"mac", ""}}, false},
        {"main", "http://127.0.0.1:4400/", "tovan_confirm_decision", {{"payload", ""}, {"mac", ""}}, false},
    };
    for (const Case& c : cases) {
        Result<PageReply> reply = call(c.label, c.url, c.command, c.args);
        // A refusal arrives as an ok Result holding a Rejected reply, so an error here means the
        // call itself failed.
        ASSERT_TRUE(reply.ok()) << reply.error();
        bool refused = reply->kind == PageReplyKind::Rejected && reply->value == refusal;
        EXPECT_EQ(!refused, c.admitted) << c.label << " " << c.url << " " << c.command << ": " << reply->value;
    }
}

TEST_F(ConfirmCommands, TurningOnWritesTheMarkerAndAMissingArgumentChangesNothing)
{
    // Set without `enabled` is rejected with an argument error naming both the key and the
    // command.
    Result<PageReply> missing = call("main", main_page, "tovan_confirm_set");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->kind, PageReplyKind::Rejected);
    EXPECT_TRUE(missing->value.get<std::string>().starts_with("invalid args `enabled` for command `tovan_confirm_set`"))
        << missing->value;
    // No app folder means the rejected call wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(app_folder()));

    // Turning on when already on resolves the same way, so a repeat is harmless.
    for (int i = 0; i < 2; ++i)
        expect_reply(call("main", main_page, "tovan_confirm_set", {{"enabled", true}}), resolved(state(true)));
    // value_or("") turns a missing marker into a failed comparison rather than an exception.
    EXPECT_EQ(read_file(app_folder() / "decision-confirm-on").value_or(""), "on\n");
    expect_reply(call("main", main_page, "tovan_confirm_state"), resolved(state(true)));
    // Neither turn-on nor the state read prompted the user.
    EXPECT_TRUE(platform.local_auth->reasons().empty());
}

TEST_F(ConfirmCommands, TurningOffAsksTheUserFirst)
{
    // Cancelled and Failed are rejected and keep the marker on. Passed resolves to the off state
    // and turns the marker off.
    struct Case {
        std::optional<LocalAuthReply> reply;
        PageReply expected;
        bool still_on;
    } cases[] = {
        {LocalAuthReply::Cancelled, rejected("cancelled"), true},
        {LocalAuthReply::Failed, rejected("The check didn't pass. It is still on."), true},
        {LocalAuthReply::Passed, resolved(state(false)), false},
    };
    for (const Case& c : cases) {
        // Each round turns on first, which needs no prompt, so every case starts from on.
        ASSERT_TRUE(call("main", main_page, "tovan_confirm_set", {{"enabled", true}}).ok());
        platform.local_auth->script(*c.reply);
        // Counting first lets the check below demand exactly one new prompt per turn-off, whatever
        // the answer.
        std::size_t prompts = platform.local_auth->reasons().size();
        expect_reply(call("main", main_page, "tovan_confirm_set", {{"enabled", false}}), c.expected);
        EXPECT_EQ(marker_on(), c.still_on);
        ASSERT_EQ(platform.local_auth->reasons().size(), prompts + 1);
        EXPECT_EQ(platform.local_auth->reasons().back(), "turn off confirming Tovan decisions");
    }
    // Already off: no prompt.
    std::size_t prompts = platform.local_auth->reasons().size();
    // The last case left it off, so this turn-off resolves without asking.
    expect_reply(call("main", main_page, "tovan_confirm_set", {{"enabled", false}}), resolved(state(false)));
    EXPECT_EQ(platform.local_auth->reasons().size(), prompts);
}

TEST_F(ConfirmCommands, WithoutAMethodTurningOffNeedsNoPrompt)
{
    // With no local-auth method, turn-off skips the prompt, and the state reports "none".
    platform.local_auth->set_method(LocalAuthMethod::None);
    ASSERT_TRUE(call("main", main_page, "tovan_confirm_set", {{"enabled", true}}).ok());
    expect_reply(call("main", main_page, "tovan_confirm_set", {{"enabled", false}}), resolved(state(false, "none")));
    EXPECT_FALSE(marker_on());
    EXPECT_TRUE(platform.local_auth->reasons().empty());
}

TEST_F(ConfirmCommands, TurningOffIsRefusedWhileTheMethodCannotBeFound)
{
    ASSERT_TRUE(call("main", main_page, "tovan_confirm_set", {{"enabled", true}}).ok());
    // When the method lookup fails, turn-off is refused with the same sentence as a failed prompt.
    // The state read afterwards still resolves, reporting on and password.
    platform.local_auth->set_method_failure("polkit did not answer");
    expect_reply(call("main", main_page, "tovan_confirm_set", {{"enabled", false}}),
                 rejected("The check didn't pass. It is still on."));
    EXPECT_TRUE(marker_on());
    expect_reply(call("main", main_page, "tovan_confirm_state"), resolved(state(true, "password")));
}

// A turn-on whose write fails leaves no marker behind, so the state read afterwards is the one
// the failed reply implies: still off. A turn-on that had succeeded before stays on.
TEST_F(ConfirmCommands, AFailedWriteLeavesTheStateAsItWas)
{
    {
        // While `full` lives, the write fails with the system's "File too large" text, which the
        // rejection carries.
        FileSizeLimit full;
        Result<PageReply> refused = call("main", main_page, "tovan_confirm_set", {{"enabled", true}});
        ASSERT_TRUE(refused.ok());
        EXPECT_EQ(refused->kind, PageReplyKind::Rejected);
        EXPECT_NE(refused->value.dump().find("File too large"), std::string::npos) << refused->value;
    }
    expect_reply(call("main", main_page, "tovan_confirm_state"), resolved(state(false)));
    // The folder exists yet is empty, so no partial marker was left.
    EXPECT_TRUE(std::filesystem::is_empty(app_folder()));

    ASSERT_TRUE(call("main", main_page, "tovan_confirm_set", {{"enabled", true}}).ok());
    {
        FileSizeLimit full;
        // This turn-on is rejected, yet the marker written before keeps its "on\n", as checked
        // below.
        EXPECT_EQ(call("main", main_page, "tovan_confirm_set", {{"enabled", true}})->kind, PageReplyKind::Rejected);
    }
    expect_reply(call("main", main_page, "tovan_confirm_state"), resolved(state(true)));
    EXPECT_EQ(read_file(app_folder() / "decision-confirm-on").value_or(""), "on\n");
}

// The same on a data folder whose disk is really full.
TEST_F(ConfirmCommands, ADataFolderOnAFullDiskLeavesConfirmingOff)
{
    TOVAN_RUN_ON_SMALL_TMPFS();
    // With no space left in the data folder, turn-on fails with the system's out-of-space text and
    // leaves nothing behind.
    fill_folder(data.path());
    Result<PageReply> refused = call("main", main_page, "tovan_confirm_set", {{"enabled", true}});
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->kind, PageReplyKind::Rejected);
    EXPECT_NE(refused->value.dump().find("No space left on device"), std::string::npos) << refused->value;
    expect_reply(call("main", main_page, "tovan_confirm_state"), resolved(state(false)));
    EXPECT_FALSE(marker_on());
    EXPECT_TRUE(std::filesystem::is_empty(app_folder()));
}

// Written under the usual umasks, the marker and its folder are the user's alone, and the
// setting reads back.
TEST_F(ConfirmCommands, TheMarkerIsPrivateUnderAnyUmask)
{
    // Under both 002 and 022 the marker must be 0600 and its folder 0700, so these modes cannot
    // come from the umask alone.
    for (mode_t mask : {mode_t{002}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        // Removing the folder makes each round create it afresh under that round's umask.
        std::filesystem::remove_all(app_folder());
        {
            ScopedUmask umask(mask);
            expect_reply(call("main", main_page, "tovan_confirm_set", {{"enabled", true}}), resolved(state(true)));
        }
        EXPECT_EQ(mode_of(app_folder() / "decision-confirm-on"), 0600);
        EXPECT_EQ(mode_of(app_folder()), 0700);
        // The setting is read from the disk at every use, as after a restart.
        expect_reply(call("main", main_page, "tovan_confirm_state"), resolved(state(true)));
    }
}

TEST_F(ConfirmCommands, DecisionAnswersProofThenMethodOrTheCheckSentence)
{
    write_identity_file(studio_folder(), 4317);
    // The challenge is hex-encoded JSON whose exp lies one second ahead of the manual clock, so it
    // has not expired.
    std::string payload = hex_of(nlohmann::json{
        {"v", 1},
        {"nonce", "n"},
        {"taskId", "t"},
        {"requestId", "r"},
        {"decision", "allow-once"},
        {"exp",
         unix_time_ms(clock) + 1000}}.dump());
    // Signed with the key the app derives from the 4317 identity file, under the challenge tag.
    std::string mac = sign_message(test_confirm_key(), {"tovan-decision-challenge-v1", payload});
    platform.local_auth->script(LocalAuthReply::Passed);
    Result<PageReply> passed =
        call("panel", panel_page, "tovan_confirm_decision", {{"payload", payload}, {"mac", mac}});
    ASSERT_TRUE(passed.ok()) << passed.error();
    EXPECT_EQ(passed->kind, PageReplyKind::Resolved);
    // The proof signs the proof tag, the payload and the method name, and the reply also names the
    // method.
    EXPECT_EQ(passed->value.dump(),
              "{\"proof\":\"" + sign_message(test_confirm_key(), {"tovan-decision-proof-v1", payload, "password"}) +
                  "\",\"method\":\"password\"}");
    platform.local_auth->script(LocalAuthReply::Cancelled);
    expect_reply(call("main", main_page, "tovan_confirm_decision", {{"payload", payload}, {"mac", mac}}),
                 rejected("cancelled"));
    // A mac that does not verify gets its own sentence, distinct from a cancelled or failed check.
    expect_reply(call("main", main_page, "tovan_confirm_decision", {{"payload", payload}, {"mac", "00"}}),
                 rejected("That request isn't from this Studio."));
}

} // namespace
} // namespace tovan
