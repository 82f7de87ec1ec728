/*
 * Tests the Studio launch helpers: the environment changes the child gets, the choice of its
 * working folder, and starting it with its output in a log. HostContext::fixed supplies the
 * variables and the working folder, so no result depends on this process's real environment.
 * Changes are compared as text through describe, so their order is checked as well.
 */
#include "sidecar/studio_launch.h"

#include "base/file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tovan {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// "NAME=value" for a set, "-NAME" for a removal.
std::vector<std::string> describe(const std::vector<EnvironmentChange>& changes)
{
    std::vector<std::string> texts;
    for (const auto& change : changes)
        texts.push_back(change.value ? change.name + "=" + *change.value : "-" + change.name);
    return texts;
}

TEST(StudioEnvironment, SetsSwitchVersionAndAbsoluteDataFolderThenRemovesBindings)
{
    // These four removals come last in every case, after all sets, in this order.
    const std::vector<std::string> removals{"-QMP_DOCKER_BIND", "-QMP_CLOUD_DAEMON", "-NODE_OPTIONS", "-QMP_LISTEN_FD"};
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::vector<std::string> data_folder;
    } cases[] = {
        {"absolute", {{"QMP_DATA_DIR", "/srv/studio"}}, {"QMP_DATA_DIR=/srv/studio"}},
        {"relative", {{"QMP_DATA_DIR", "studio/data"}}, {"QMP_DATA_DIR=/work/here/studio/data"}},
        {"empty", {{"QMP_DATA_DIR", ""}}, {}},
        {"unset", {}, {}},
    };
    for (const auto& c : cases) {
        auto changes = studio_environment(HostContext::fixed(c.variables, fs::path("/work/here")), "2.4.6");
        ASSERT_TRUE(changes.ok()) << c.name;
        // The expected order is the stop switch, the version, then the data folder if any, then
        // the removals. For example, "studio/data" joined to "/work/here" gives
        // "/work/here/studio/data". An empty or unset QMP_DATA_DIR adds nothing.
        std::vector<std::string> expected{"QMP_STOP_ON_STDIN_EOF=1", "QMP_DESKTOP_VERSION=2.4.6"};
        expected.insert(expected.end(), c.data_folder.begin(), c.data_folder.end());
        expected.insert(expected.end(), removals.begin(), removals.end());
        EXPECT_EQ(describe(*changes), expected) << c.name;
    }
}

TEST(StudioEnvironment, RelativeDataFolderWithoutWorkingFolderFails)
{
    // With no working folder, a relative data folder cannot be made absolute, so the whole call
    // fails instead of dropping the variable.
    auto changes = studio_environment(HostContext::fixed({{"QMP_DATA_DIR", "rel"}}, std::nullopt), "1.0.0");
    ASSERT_FALSE(changes.ok());
    EXPECT_EQ(changes.error(), "Could not resolve the Studio data folder: No such file or directory (os error 2)");
}

TEST(StudioWorkingFolder, WorkspaceThenDocumentsOfHome)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::optional<fs::path> expected;
    } cases[] = {
        {"absolute workspace", {{"QMP_WORKSPACE", "/ws"}, {"HOME", "/home/u"}}, fs::path("/ws")},
        {"relative workspace", {{"QMP_WORKSPACE", "ws"}, {"HOME", "/home/u"}}, fs::path("/home/u/Documents/Tovan")},
        {"empty workspace", {{"QMP_WORKSPACE", ""}, {"HOME", "/home/u"}}, fs::path("/home/u/Documents/Tovan")},
        {"relative home", {{"HOME", "home/u"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A relative or empty workspace falls back to HOME plus "Documents/Tovan". A relative HOME
        // gives no candidate at all.
        EXPECT_EQ(studio_workspace_candidate(HostContext::fixed(c.variables, fs::path("/"))), c.expected) << c.name;
    }
}

TEST(StudioWorkingFolder, CreatedOrElseTheEntryFolder)
{
    TempFolder temp;
    auto entry = temp.path() / "studio" / "tovan-protected.mjs";
    auto workspace = temp.path() / "deep" / "workspace";
    // The workspace does not exist yet, so the call creates its nested folders and returns it.
    EXPECT_EQ(studio_working_folder(HostContext::fixed({{"QMP_WORKSPACE", workspace.string()}}, temp.path()), entry),
              workspace);
    EXPECT_TRUE(fs::is_directory(workspace));

    testing::write_file(temp.path() / "file", "");
    // Nothing can be created beneath a regular file, so the call falls back to the folder that
    // holds the entry script.
    auto blocked = temp.path() / "file" / "workspace";
    EXPECT_EQ(studio_working_folder(HostContext::fixed({{"QMP_WORKSPACE", blocked.string()}}, temp.path()), entry),
              entry.parent_path());
}

TEST(StudioLaunch, OutputAndErrorShareTheTruncatedLog)
{
    TempFolder temp;
    auto log = temp.path() / "studio.log";
    // This earlier content must vanish, which shows the log is truncated rather than appended.
    testing::write_file(log, "old content that must go\n");
    ProcessOptions options;
    options.program = "/bin/sh";
    options.arguments = {"-c", "echo out; echo err >&2; echo out again"};
    auto child = launch_studio(options, log);
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(child->wait().ok());
    auto text = read_file(log);
    ASSERT_TRUE(text.ok());
    // Both streams land in the one file, in the order they were written.
    EXPECT_EQ(*text, "out\nerr\nout again\n");

    // A log that cannot be opened does not keep the child from starting.
    auto unopenable = temp.path() / "missing-folder" / "studio.log";
    auto quiet = launch_studio(options, unopenable);
    ASSERT_TRUE(quiet.ok()) << quiet.error();
    EXPECT_TRUE(quiet->wait()->success());
    // The missing folder is not created, so no log appears.
    EXPECT_FALSE(fs::exists(unopenable));
}

} // namespace
} // namespace tovan
