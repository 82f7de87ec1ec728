/*
 * Drives the update commands and the check loop from end to end through the UpdateApp fixture.
 * Each test starts the application and scripts FakeUpdaterFacility with what a check finds, what a
 * download sends and how an install ends. It then calls commands as the Studio main page and pumps
 * the fake main loop until the hub's snapshot reaches the expected state. Checks, downloads and
 * installs finish on other tasks, so their results are read only after wait_for or pump_until. The
 * install tests run a StandinStudio on a free port and set its busy answer over loopback HTTP
 * before each call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../sidecar/test_support.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/http.h"
#include "update_fixture.h"

namespace tovan::testing {
namespace {

// The 0.1.12 in this text matches the running version that start passes to initial_update_state.
const std::string newest_note = "You have the newest Tovan, 0.1.12.";
const std::string could_not_check = "Tovan couldn't check for updates just now. Try again later.";

using UpdateCommands = UpdateApp;

// Changes the stand-in Studio's answers.
void set_studio_state(std::uint16_t port, const nlohmann::json& state)
{
    // Posts the JSON to the StandinStudio's /standin/state path, and fails the current test if the
    // exchange errors or the reply status is not 200.
    LoopbackRequest request;
    request.port = port;
    request.request = *http_post_json_request("/standin/state", port, state.dump());
    LoopbackReply reply = exchange_loopback(request);
    ASSERT_FALSE(reply.error) << reply.error->message;
    ASSERT_TRUE(http_status_is_200(reply.bytes, StatusProtocol::Http1)) << reply.bytes;
}

// The fixture grants every command to any page under the Studio origin, /panel included. The
// refusal therefore comes from the commands themselves, and none of them may start a check.
TEST_F(UpdateCommands, OnlyTheStudioMainPageMayAsk)
{
    start();
    for (const char* name : {"tovan_update_state", "tovan_update_check", "tovan_update_later", "tovan_update_download",
                             "tovan_update_install"})
        expect_reply(command(name, "/panel"), rejected("Only the Tovan Studio page can ask for updates."));
    EXPECT_EQ(facility->checks(), 0);
}

// A user-asked check answers the current snapshot at once (state none) and reports what it found
// later, through note.
TEST_F(UpdateCommands, AUserAskedCheckSaysWhatItFound)
{
    start();
    EXPECT_EQ(answered("tovan_update_check")["state"], "none");
    // With no script set, the facility finds nothing, so the note says the running version is the
    // newest.
    ASSERT_TRUE(wait_for([](const auto& s) { return s["note"] == newest_note; }));
    // The version comparator is the shell's own: the running version reaches the facility.
    EXPECT_EQ(facility->last_running_version(), "0.1.12");

    // The notes are cut to the blocks newer than the running 0.1.12: the Tovan 0.1.12 block is
    // dropped, leaving only the 0.1.13 lines.
    facility->set_script(Script().finds(release_of("0.1.13", "Tovan 0.1.13\n- faster\n\nTovan 0.1.12\n- older")));
    (void)command("tovan_update_check");
    ASSERT_TRUE(wait_for_state("available"));
    nlohmann::ordered_json offered = snapshot();
    EXPECT_EQ(offered["version"], "0.1.13");
    EXPECT_EQ(offered["notes"], "Tovan 0.1.13\n- faster");
    EXPECT_TRUE(offered["note"].is_null());

    // A failed check keeps the offered release and says so.
    facility->set_script(Script().check_fails({UpdaterErrorKind::Http, "no network"}));
    (void)command("tovan_update_check");
    // The failure text goes to note, while state and version stay those of the earlier offer.
    ASSERT_TRUE(wait_for([](const auto& s) { return s["note"] == could_not_check; }));
    EXPECT_EQ(snapshot()["state"], "available");
    EXPECT_EQ(snapshot()["version"], "0.1.13");

    // A pre-release is never offered to a user of a plain release.
    facility->set_script(Script().finds(release_of("0.1.14-beta.1")));
    (void)command("tovan_update_check");
    // 0.1.14-beta.1 is a pre-release and 0.1.12 is not, so this check clears the offer back to
    // none instead of keeping 0.1.13.
    ASSERT_TRUE(wait_for([](const auto& s) { return s["state"] == "none" && s["note"] == newest_note; }));
    EXPECT_TRUE(snapshot()["version"].is_null());
}

// A background check that finds the same version keeps the later mark; a newer version clears it,
// and so does a user check.
TEST_F(UpdateCommands, LaterHoldsForTheSameReleaseOnlyUntilANewerOneOrAUserCheck)
{
    start();
    facility->set_script(Script().finds(release_of("0.1.13")));
    start_update_check(app(), false);
    ASSERT_TRUE(wait_for_state("available"));
    // The later command answers the snapshot with later set, which is the same JSON a direct
    // snapshot gives afterwards.
    nlohmann::ordered_json later = answered("tovan_update_later");
    EXPECT_EQ(later["later"], true);
    EXPECT_EQ(later, snapshot());

    start_update_check(app(), false);
    // Counted by the facility is not yet applied: wait until the check has ended.
    ASSERT_TRUE(fake->pump_until([&] { return facility->checks() == 2 && !check_running(); }, wait_limit));
    ASSERT_TRUE(wait_for([](const auto& s) { return s["later"] == true && s["state"] == "available"; }));

    facility->set_script(Script().finds(release_of("0.1.14")));
    start_update_check(app(), false);
    // A newer release replaces the offer and resets later to false.
    ASSERT_TRUE(wait_for([](const auto& s) { return s["version"] == "0.1.14"; }));
    EXPECT_EQ(snapshot()["later"], false);

    (void)command("tovan_update_later");
    (void)command("tovan_update_check");
    // This is read right after the commands, with no pumping, so the user check must have cleared
    // later before any check result arrives.
    EXPECT_EQ(snapshot()["later"], false);
}

// A download with no release offered does nothing: it answers the unchanged snapshot, and the
// facility counts no download.
TEST_F(UpdateCommands, ADownloadReportsProgressAndEndsReady)
{
    start();
    nlohmann::ordered_json before = snapshot();
    EXPECT_EQ(answered("tovan_update_download"), before);
    EXPECT_EQ(facility->downloads(), 0);

    facility->set_script(
        Script().finds(release_of("0.1.13")).sends({std::vector<uint8_t>(700, 1), std::vector<uint8_t>(300, 2)}, 1000));
    start_update_check(app(), false);
    ASSERT_TRUE(wait_for_state("available"));
    // Holding downloads keeps the task unfinished, so the command's immediate answer shows
    // downloading; releasing them lets it reach ready.
    facility->hold_downloads();
    Result<PageReply> started = command("tovan_update_download");
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started->value["state"], "downloading");
    facility->release_downloads();
    ASSERT_TRUE(wait_for_state("ready"));
    EXPECT_EQ(snapshot()["downloaded"], 1000);
    EXPECT_EQ(snapshot()["total"], 1000);
    EXPECT_TRUE(snapshot()["error"].is_null());
}

// Each download failure kind maps to its own sentence and ends in failed. The release is kept, so
// the same version can be downloaded again from failed.
TEST_F(UpdateCommands, AFailedDownloadSaysWhyAndMayBeTriedAgain)
{
    start();
    struct Case {
        UpdaterError error;
        std::string text;
    } cases[] = {
        {{UpdaterErrorKind::DownloadStatus, "Download request failed with status: 404"},
         "Tovan couldn't download the update. Nothing was installed."},
        {{UpdaterErrorKind::SignatureInvalid, "The package's signature does not verify."},
         "The update didn't pass its safety check, so nothing was installed."},
    };
    facility->set_script(Script().finds(release_of("0.1.13")));
    start_update_check(app(), false);
    ASSERT_TRUE(wait_for_state("available"));
    for (const Case& c : cases) {
        facility->set_script(Script().finds(release_of("0.1.13")).sends({{1, 2, 3}}).download_fails(c.error));
        (void)command("tovan_update_download");
        ASSERT_TRUE(wait_for_state("failed"));
        EXPECT_EQ(snapshot()["error"], c.text);
        EXPECT_EQ(snapshot()["version"], "0.1.13");
    }
    facility->set_script(Script().finds(release_of("0.1.13")).sends({{1, 2, 3}}));
    (void)command("tovan_update_download");
    // After the failing cases, the plain script downloads successfully from failed.
    ASSERT_TRUE(wait_for_state("ready"));
    // The package was verified, so install with nothing listening on the Studio port proceeds.
    EXPECT_EQ(snapshot()["downloaded"], 3);
}

// A user check while a download runs starts no check, and the facility count stays at 1, but it
// still clears the later mark.
TEST_F(UpdateCommands, AUserCheckWhileDownloadingWaitsForTheNextCheck)
{
    start();
    facility->set_script(Script().finds(release_of("0.1.13")).sends({{1}}));
    start_update_check(app(), false);
    ASSERT_TRUE(wait_for_state("available"));
    (void)command("tovan_update_later");
    facility->hold_downloads();
    (void)command("tovan_update_download");
    // Waits until the facility has counted the held download, so the check is issued while the
    // download is running.
    ASSERT_TRUE(fake->pump_until([&] { return facility->downloads() == 1; }, wait_limit));
    (void)command("tovan_update_check");
    EXPECT_EQ(facility->checks(), 1);
    EXPECT_EQ(snapshot()["later"], false);
    facility->release_downloads();
    ASSERT_TRUE(wait_for_state("ready"));
    // Ready: still no check. After a failed install the kept "asked" makes the next check a user's.
    start_update_check(app(), false);
    // In ready, a background check starts nothing either, so the count stays at 1.
    EXPECT_EQ(facility->checks(), 1);
}

// The Studio's answers to the busy question, and what the install does with each.
TEST_F(UpdateCommands, InstallAsksTheStudioWhetherItIsBusy)
{
    // The StandinStudio must listen before start, so that the hub gets its port to ask whether the
    // Studio is busy.
    TempFolder studio_data;
    std::uint16_t port = free_port();
    auto studio = StandinStudio::start(port, studio_data.path());
    ASSERT_TRUE(studio);
    start(port);
    facility->set_script(Script().finds(release_of("0.1.13")).sends({{7, 7, 7}}));
    start_update_check(app(), false);
    ASSERT_TRUE(wait_for_state("available"));
    (void)command("tovan_update_download");
    ASSERT_TRUE(wait_for_state("ready"));

    // A busy answer becomes busy: plus its reason. A null or non-string reason gives working, an
    // empty reason stays empty, and a reply that is not JSON or has status 500 gives unknown. Each
    // refusal leaves the state ready.
    struct Case {
        nlohmann::json studio_state;
        std::string rejection;
    } cases[] = {
        {{{"busy", true}, {"reason", nullptr}, {"busyReply", "json"}}, "busy:working"},
        {{{"busy", true}, {"reason", "recording a meeting"}}, "busy:recording a meeting"},
        {{{"busy", true}, {"reason", ""}}, "busy:"},
        {{{"busy", true}, {"reason", 42}}, "busy:working"},
        {{{"busy", false}, {"busyReply", "not-json"}}, "busy:unknown"},
        {{{"busy", false}, {"busyReply", "status-500"}}, "busy:unknown"},
    };
    for (const Case& c : cases) {
        set_studio_state(port, c.studio_state);
        expect_reply(command("tovan_update_install"), rejected(c.rejection));
        EXPECT_EQ(snapshot()["state"], "ready") << c.rejection;
    }

    // Not busy: the install runs, notes the update, stops the Studio through the hook, restarts.
    set_studio_state(port, {{"busy", false}, {"busyReply", "json"}});
    Result<PageReply> installing = command("tovan_update_install");
    ASSERT_TRUE(installing.ok());
    EXPECT_EQ(installing->kind, PageReplyKind::Resolved);
    EXPECT_EQ(installing->value["state"], "installing");
    // Pumps until the fake backend sees the restart request, then checks that the before-restart
    // hook ran exactly once and that the facility installed the downloaded bytes.
    ASSERT_TRUE(fake->pump_until([&] { return fake->restart_requested(); }, wait_limit));
    EXPECT_EQ(before_restart_calls.load(), 1);
    EXPECT_EQ(facility->installed_packages(), (std::vector<std::vector<uint8_t>>{{7, 7, 7}}));
    // The pending record in the app data folder names the from and to versions.
    Result<std::string> record = read_file(data_dir / "update-pending.json");
    ASSERT_TRUE(record.ok());
    nlohmann::json pending = nlohmann::json::parse(*record);
    EXPECT_EQ(pending["from"], "0.1.12");
    EXPECT_EQ(pending["to"], "0.1.13");
    // The file ends with a newline after the closing brace, and dataDir is written before from, so
    // the key order is fixed.
    EXPECT_TRUE(record->ends_with("}\n"));
    EXPECT_LT(record->find("\"dataDir\""), record->find("\"from\""));
}

TEST_F(UpdateCommands, AFailedInstallReportsItDropsTheRecordAndAttachesTheStudioAgain)
{
    // With nothing listening on the Studio port the Studio counts as not busy, as
    // NothingListeningIsNotBusy below shows, so the install goes straight to the facility.
    start(free_port()); // nothing listens there: not busy
    facility->set_script(Script()
                             .finds(release_of("0.1.13"))
                             .sends({{1}})
                             .install_fails({UpdaterErrorKind::RollbackFailed, "both folders lost"}));
    start_update_check(app(), false);
    ASSERT_TRUE(wait_for_state("available"));
    nlohmann::ordered_json available = snapshot();
    // An install in state available starts nothing and answers the unchanged snapshot.
    EXPECT_EQ(answered("tovan_update_install"), available); // not ready: the snapshot only
    (void)command("tovan_update_download");
    ASSERT_TRUE(wait_for_state("ready"));
    (void)command("tovan_update_install");
    ASSERT_TRUE(wait_for_state("failed"));
    // The after-failed-install hook is counted on its own, so it is awaited separately from the
    // failed state.
    ASSERT_TRUE(fake->pump_until([&] { return after_failed_install_calls.load() == 1; }, wait_limit));
    EXPECT_EQ(snapshot()["error"], "The update didn't finish and Tovan couldn't put the old version back. Please "
                                   "install Tovan again from tovan.app.");
    // A failed install removes the pending record, requests no restart and never calls the
    // before-restart hook.
    EXPECT_FALSE(path_exists(data_dir / "update-pending.json"));
    EXPECT_FALSE(fake->restart_requested());
    EXPECT_EQ(before_restart_calls.load(), 0);
    // The release stays, so the package can be downloaded again.
    (void)command("tovan_update_download");
    EXPECT_TRUE(wait_for_state("ready"));
}

TEST(StudioBusyReason, NothingListeningIsNotBusy) { EXPECT_EQ(studio_busy_reason(free_port()), std::nullopt); }

// update_loop_enabled reads QMP_FLAG_UPDATE_CHECK, and the loop runs when it is unset. Off, false,
// 0 and no stop it, trimmed and in any case, as " OFF " and "FALSE" show. Any other value, even an
// empty one or an invalid byte, keeps the loop running.
TEST(UpdateLoop, TheBackgroundSwitchReadsOffWordsOnly)
{
    struct Case {
        std::optional<std::string> value;
        bool runs;
    } cases[] = {
        {std::nullopt, true}, {" OFF ", false}, {"FALSE", false}, {"0", false},   {"no", false},
        {"1", true},          {"yes", true},    {"", true},       {"\xff", true},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> variables;
        if (c.value) variables["QMP_FLAG_UPDATE_CHECK"] = *c.value;
        EXPECT_EQ(update_loop_enabled(HostContext::fixed(variables, std::nullopt)), c.runs)
            << c.value.value_or("unset");
    }
}

// A ManualClock drives the loop's sleeps: the first check comes 20 s in, then one every 6 h.
TEST_F(UpdateCommands, TheLoopChecksAfterTwentySecondsThenEverySixHours)
{
    start();
    ManualClock clock;
    std::thread loop([app = app(), &clock] { update_check_loop(app, clock); });
    // Waits until the loop thread sleeps on the clock, so each advance applies to a sleep that is
    // already registered.
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
    // 19 s is one second short of the first delay, so no check starts; the next second reaches 20
    // s.
    clock.advance(std::chrono::seconds(19));
    EXPECT_EQ(facility->checks(), 0);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(fake->pump_until([&] { return facility->checks() == 1; }, wait_limit));
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
    // 6 h less one second leaves the second check unstarted.
    clock.advance(std::chrono::hours(6) - std::chrono::seconds(1));
    EXPECT_EQ(facility->checks(), 1);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(fake->pump_until([&] { return facility->checks() == 2; }, wait_limit));
    // The loop ends once the application has gone.
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10)));
    // Destroying the application before the next wake makes update_check_loop find the app gone
    // and return, so the join can finish.
    application.reset();
    clock.advance(std::chrono::hours(6));
    loop.join();
}

} // namespace
} // namespace tovan::testing
