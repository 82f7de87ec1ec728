/*
 * Checks the pending-update record. write_pending_update leaves update-pending.json with from, to
 * and dataDir before installing; read_pending_update consumes it into UpdateState at the next
 * start. When the running version equals "to", the start is reported as just updated, leftovers
 * are removed and the Studio data folder may be carried over. Otherwise the update is reported as
 * failed. Unreadable records are deleted, and a record that is a symbolic link is not acted on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../base/write_faults.h"
#include "../sidecar/test_support.h"
#include "base/file.h"
#include "sidecar/studio_identity.h"
#include "sidecar/studio_launch.h"
#include "update_fixture.h"

namespace tovan::testing {
namespace {

namespace fs = std::filesystem;

// Runs one start as version 0.1.12 and records what the callbacks were asked to do. The default
// HOME does not exist, so no default data folder is found.
UpdateState state_after(const fs::path& app_data_dir, std::vector<fs::path>* exported = nullptr,
                        HostContext host = HostContext::fixed({{"HOME", "/nonexistent-home"}}, std::nullopt),
                        int* leftover_removals = nullptr)
{
    UpdateState state = initial_update_state("0.1.12", "https://tovan.app/download");
    PendingUpdateInputs inputs;
    inputs.app_data_dir = app_data_dir;
    inputs.host = std::move(host);
    inputs.export_data_dir = [exported](const fs::path& folder) {
        if (exported) exported->push_back(folder);
    };
    inputs.remove_update_leftovers = [leftover_removals] {
        if (leftover_removals) ++*leftover_removals;
    };
    read_pending_update(inputs, state);
    return state;
}

TEST(PendingUpdate, ACompletedUpdateIsReportedOnceAndTheRecordGoes)
{
    TempFolder folder;
    // The "app" folder does not exist yet, so writing the record creates it.
    write_pending_update(folder.path() / "app", "0.1.11", "0.1.12", std::nullopt);
    Result<std::string> text = read_file(folder.path() / "app" / "update-pending.json");
    ASSERT_TRUE(text.ok());
    // Keys come out sorted, a missing data folder is written as null, and the text ends in a
    // newline.
    EXPECT_EQ(*text, "{\"dataDir\":null,\"from\":\"0.1.11\",\"to\":\"0.1.12\"}\n");
    EXPECT_FALSE(path_exists(folder.path() / "app" / "update-pending.json.tmp"));

    // "to" matches the running 0.1.12: reported as just updated, no update state, and the record
    // is deleted, so a second start reports nothing.
    UpdateState state = state_after(folder.path() / "app");
    EXPECT_EQ(state.just_updated, "0.1.12");
    EXPECT_EQ(state.state, UpdateStatus::None);
    EXPECT_FALSE(path_exists(folder.path() / "app" / "update-pending.json"));
    EXPECT_EQ(state_after(folder.path() / "app").just_updated, std::nullopt);
}

TEST(PendingUpdate, AnInterruptedUpdateIsAFailureWithTheTargetVersion)
{
    TempFolder folder;
    // Running 0.1.12 with a record aiming at 0.1.13 means the install never took.
    write_pending_update(folder.path(), "0.1.12", "0.1.13", std::nullopt);
    UpdateState state = state_after(folder.path());
    EXPECT_EQ(state.state, UpdateStatus::Failed);
    EXPECT_EQ(state.version, "0.1.13");
    EXPECT_EQ(state.error, "The update to Tovan 0.1.13 didn't finish, so Tovan 0.1.12 is unchanged.");
    EXPECT_EQ(state.just_updated, std::nullopt);
}

// What an update leaves beside the installation goes only once the version it installed runs:
// an update that did not finish may have left the only other copy there.
TEST(PendingUpdate, LeftoversAreRemovedOnlyOnceTheUpdatedVersionRuns)
{
    const HostContext host = HostContext::fixed({{"HOME", "/nonexistent-home"}}, std::nullopt);
    struct {
        const char* to;
        int removals;
    } cases[] = {{"0.1.12", 1}, {"0.1.13", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to ? c.to : "no record");
        TempFolder folder;
        if (c.to) write_pending_update(folder.path(), "0.1.11", c.to, std::nullopt);
        int removals = 0;
        (void)state_after(folder.path(), nullptr, host, &removals);
        EXPECT_EQ(removals, c.removals);
    }
}

// Written under the usual umasks, the record and its folder are the user's alone and the next
// start reads it; a record that cannot be written whole is not left behind, and the log says so.
TEST(PendingUpdate, TheRecordIsPrivateUnderAnyUmaskAndWholeOrAbsent)
{
    // Umasks 002 and 022 would leave group or other bits; the record still ends up 0600 and its
    // folder 0700.
    for (mode_t mask : {mode_t{002}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        TempFolder folder;
        {
            ScopedUmask umask(mask);
            write_pending_update(folder.path() / "app", "0.1.11", "0.1.12", std::nullopt);
        }
        EXPECT_EQ(mode_of(folder.path() / "app" / "update-pending.json"), 0600);
        EXPECT_EQ(mode_of(folder.path() / "app"), 0700);
        EXPECT_EQ(state_after(folder.path() / "app").just_updated, "0.1.12");
    }

    TempFolder folder;
    StderrPipe said;
    {
        // The file size limit makes the write fail; the folder is left empty, with no partial
        // record and no temporary file.
        FileSizeLimit full;
        write_pending_update(folder.path(), "0.1.11", "0.1.12", std::nullopt);
    }
    EXPECT_EQ(said.text(), "Tovan: could not note the update before installing: File too large (os error 27)\n");
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(PendingUpdate, UnusableRecordsAreDeletedAndIgnored)
{
    TempFolder folder;
    // Not JSON, no "from", a "from" that is not a string, an array, and an empty file.
    for (const char* text : {"not json", "{\"to\":\"0.1.13\"}", "{\"from\":1,\"to\":\"0.1.13\"}", "[1,2]", ""}) {
        ASSERT_TRUE(replace_file(folder.path() / "update-pending.json", text).ok());
        UpdateState state = state_after(folder.path());
        EXPECT_EQ(state.state, UpdateStatus::None) << text;
        EXPECT_EQ(state.just_updated, std::nullopt) << text;
        EXPECT_FALSE(path_exists(folder.path() / "update-pending.json")) << text;
    }
    // A record that is not a regular file of this user is not trusted.
    fs::create_symlink(folder.path() / "elsewhere.json", folder.path() / "update-pending.json");
    // The link points at a valid completed record, yet no update is reported.
    ASSERT_TRUE(replace_file(folder.path() / "elsewhere.json", R"({"from":"0.1.11","to":"0.1.12"})").ok());
    EXPECT_EQ(state_after(folder.path()).just_updated, std::nullopt);
}

TEST(PendingUpdate, TheStudioDataFolderIsCarriedOverOnlyWhenItWouldBeLost)
{
    TempFolder folder;
    fs::path kept = folder.path() / "kept-data";
    fs::path home = folder.path() / "home";
    fs::path default_folder = home / "Library" / "Application Support" / "Quillmarp";
    fs::create_directories(kept);
    fs::create_directories(default_folder);
    struct Case {
        std::optional<std::string> data_dir;
        std::map<std::string, std::string> environment;
        bool carried;
    } cases[] = {
        {kept.string(), {{"HOME", home.string()}}, true},
        {default_folder.string(), {{"HOME", home.string()}}, false},
        {(home / "Library" / "Application Support" / "Quillmarp" / "").string(), {{"HOME", home.string()}}, false},
        {(folder.path() / "gone").string(), {{"HOME", home.string()}}, false},
        {kept.string(), {{"HOME", home.string()}, {"QMP_DATA_DIR", "/elsewhere"}}, false},
        {"", {{"HOME", home.string()}}, false},
        {std::nullopt, {{"HOME", home.string()}}, false},
    };
    for (const Case& c : cases) {
        // Rewritten every round because each read deletes it; from equals to, so every round
        // counts as completed.
        write_pending_update(folder.path() / "app", "0.1.12", "0.1.12", c.data_dir);
        std::vector<fs::path> exported;
        UpdateState state =
            state_after(folder.path() / "app", &exported, HostContext::fixed(c.environment, std::nullopt));
        EXPECT_EQ(state.just_updated, "0.1.12");
        EXPECT_EQ(exported, c.carried ? std::vector<fs::path>{kept} : std::vector<fs::path>{})
            << c.data_dir.value_or("(none)");
    }
}

// The carried folder lives in the process, not in its environment, and reaches the Studio.
TEST(PendingUpdate, ACarriedFolderLeadsTheDataFolderRulesAndTheStudioEnvironment)
{
    TempFolder folder;
    HostContext host = HostContext::fixed({{"HOME", "/home/ada"}}, std::nullopt);
    // Exporting leaves the environment variable unset but makes resolve_data_folder return the
    // carried folder.
    export_data_dir_env(folder.path());
    EXPECT_EQ(::getenv("QMP_DATA_DIR") ? std::string(::getenv("QMP_DATA_DIR")) : "", "");
    EXPECT_EQ(resolve_data_folder(host), folder.path());
    Result<std::vector<EnvironmentChange>> changes = studio_environment(host, "0.1.12");
    // Cleared before any assertion can end the test, so the carried folder cannot reach other
    // tests.
    set_carried_data_folder(std::nullopt);
    ASSERT_TRUE(changes.ok());
    bool given = false;
    for (const EnvironmentChange& change : *changes)
        given = given || (change.name == "QMP_DATA_DIR" && change.value == folder.path().string());
    EXPECT_TRUE(given);
    // With nothing carried, the folder falls back to the default under HOME.
    EXPECT_EQ(resolve_data_folder(host), fs::path("/home/ada/Library/Application Support/Quillmarp"));
}

using PendingUpdateCommands = UpdateApp;

TEST_F(PendingUpdateCommands, LaterClearsTheReportOfTheLastStart)
{
    TempFolder folder;
    write_pending_update(folder.path(), "0.1.12", "0.1.13", std::nullopt);
    // The start callback reads the record into the app's state, so the command below reports the
    // failed 0.1.13 update.
    start(4317, [&](UpdateState& state) {
        PendingUpdateInputs inputs;
        inputs.app_data_dir = folder.path();
        inputs.host = HostContext::fixed({}, std::nullopt);
        read_pending_update(inputs, state);
    });
    Result<PageReply> reply = command("tovan_update_state");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->value["state"], "failed");
    EXPECT_EQ(reply->value["version"], "0.1.13");
    // "Later" clears the failure: state none, no error, and later set.
    reply = command("tovan_update_later");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->value["state"], "none");
    EXPECT_TRUE(reply->value["error"].is_null());
    EXPECT_EQ(reply->value["later"], true);
}

} // namespace
} // namespace tovan::testing
