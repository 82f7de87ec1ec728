/*
 * Tests the search for a Node.js runtime, the parsing of its version output, the check of a
 * development entry path and the lookup of the Studio entry. Each search test builds its
 * NodeSearch through search_with, so only the variables and system folders it names are read. It
 * writes fake runtimes into a TempFolder, then checks either the path find_node_runtime returns or
 * its failure sentence, built from install_hint. Runtimes that hang are run under a short limit,
 * and the pid they write to a file is then checked for having been killed and reaped.
 */
#include "sidecar/runtime_search.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace tovan {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_fake_node;
using testing::write_file;
using testing::write_hanging_node;

// Both expected failure sentences end with this tail, so its wording must match the code under
// test exactly.
const std::string install_hint = " Install the current LTS from https://nodejs.org/en/download and open Tovan again.";

std::string older_sentence(const fs::path& path, std::string_view version)
{
    // For a runtime at "/x/d0/node" reporting "20.1", this gives the needs sentence, then
    // "/x/d0/node is 20.1.", then the hint.
    return "Tovan needs Node.js 22.15 or newer, and " + path.string() + " is " + std::string(version) + "." +
           install_hint;
}

// The failure sentence, or a marker that makes a comparison with a sentence fail.
std::string sentence_of(const Result<fs::path>& result)
{
    // A found path becomes "(found ...)", which can never equal a failure sentence, so an
    // unexpected success shows its path in the test output.
    return result.ok() ? "(found " + result->string() + ")" : result.error();
}

const std::string not_found_sentence = "Tovan needs Node.js 22.15 or newer and could not find it." + install_hint;

// A search that looks only where the test says: the given variables and no system folders.
NodeSearch search_with(std::map<std::string, std::string> variables, std::vector<fs::path> system_folders = {})
{
    NodeSearch search;
    // The fixed host reads variables only from the given map, so the test machine's own PATH and
    // QMP_NODE play no part.
    search.host = HostContext::fixed(std::move(variables), std::nullopt);
    search.system_folders = std::move(system_folders);
    return search;
}

// Surrounding whitespace is trimmed, any number of leading "v" is allowed, a plus sign may stand
// before each number, a missing minor counts as 0 and a third part is ignored. Each number must
// fit in 32 bits, so 4294967295 passes and 4294967296 fails. An empty part, a suffix, a minus sign
// or a space after "v" refuses the whole output.
TEST(NodeVersion, ParsesVersionOutput)
{
    struct Case {
        std::string_view output;
        std::optional<NodeVersion> expected;
    } cases[] = {
        {"v22.15.0\n", NodeVersion{22, 15}},
        {"  v22.14.9  ", NodeVersion{22, 14}},
        {"23", NodeVersion{23, 0}},
        {"vv24.1", NodeVersion{24, 1}},
        {"+22.+15.0", NodeVersion{22, 15}},
        {"4294967295.4294967295", NodeVersion{4294967295u, 4294967295u}},
        {"4294967296.0", std::nullopt},
        {"22.", std::nullopt},
        {".15", std::nullopt},
        {"22.15-pre", std::nullopt},
        {"-22.15", std::nullopt},
        {"22.x", std::nullopt},
        {"+.15", std::nullopt},
        {"v 22.15", std::nullopt},
        {"", std::nullopt},
    };
    // The output is streamed after the check so that a failing case names its input.
    for (const auto& c : cases) EXPECT_EQ(parse_node_version(c.output), c.expected) << c.output;
}

// Major is compared first and minor only on a tie, so 21.99 is too old despite its large minor,
// and 23.0 passes with minor 0.
TEST(NodeVersion, NewEnoughFrom22Point15)
{
    EXPECT_TRUE((NodeVersion{22, 15}.is_new_enough()));
    EXPECT_TRUE((NodeVersion{23, 0}.is_new_enough()));
    EXPECT_FALSE((NodeVersion{22, 14}.is_new_enough()));
    EXPECT_FALSE((NodeVersion{21, 99}.is_new_enough()));
}

TEST(NodeSearch, CandidatesInOrderSkippingEmptyPathEntries)
{
    // The order is QMP_NODE, then tovan-node in the app folder, then "node" in each PATH entry,
    // then each system folder. Empty entries of ":/a::relative:" are dropped, and the relative
    // entry stays relative.
    auto search = search_with({{"QMP_NODE", "/given/node"}, {"PATH", ":/a::relative:"}}, {"/s1", "/s2"});
    std::vector<fs::path> expected{"/given/node", "/app/bin/tovan-node", "/a/node", "relative/node", "/s1/node",
                                   "/s2/node"};
    EXPECT_EQ(node_candidates(fs::path("/app/bin"), search), expected);

    // An empty QMP_NODE adds no candidate, and without an app folder there is no bundled
    // candidate, which leaves only the system folder.
    auto bare = search_with({{"QMP_NODE", ""}}, {"/s1"});
    EXPECT_EQ(node_candidates(std::nullopt, bare), std::vector<fs::path>{"/s1/node"});
}

// Each folder in turn holds a fake runtime (or, for a null output, a folder named "node"); they
// are searched through PATH in this order.
struct SearchCase {
    const char* name;
    std::vector<std::optional<std::string>> outputs;
    // The exit status of each fake runtime, at the same index as its output.
    std::vector<int> statuses;
    // Index of the folder whose runtime is found, or -1 for a sentence.
    int found;
    // For a sentence: the folder named as older, or -1 for the not-found sentence.
    int older;
    // The major.minor text expected in the older sentence, for example "21.3" for output
    // "v21.3.4".
    std::string_view older_version;
};

// The first new-enough runtime that exits with status 0 wins, even when a newer one fails. Each
// older runtime replaces the one remembered before it. Unparsable output and a folder named node
// are passed over without being remembered.
TEST(NodeSearch, PicksFirstNewEnoughAndReportsLastOlder)
{
    SearchCase cases[] = {
        {"later newer wins", {"v22.14.9", "v22.15.0"}, {0, 0}, 1, -1, ""},
        {"only older", {"v20.1.0"}, {0}, -1, 0, "20.1"},
        {"without a dot", {"23"}, {0}, 0, -1, ""},
        {"failing run skipped", {"v30.0.0", "v24.0.0"}, {1, 0}, 1, -1, ""},
        {"later older replaces", {"v20.1.0", "v21.3.4"}, {0, 0}, -1, 1, "21.3"},
        {"garbage not remembered", {"v20.1.0", "node"}, {0, 0}, -1, 0, "20.1"},
        {"folder named node skipped", {std::nullopt, "v22.15.0"}, {0, 0}, 1, -1, ""},
        {"nothing usable", {std::nullopt}, {0}, -1, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        std::string path_variable;
        std::vector<fs::path> runtimes;
        for (std::size_t i = 0; i < c.outputs.size(); ++i) {
            auto folder = temp.path() / ("d" + std::to_string(i));
            runtimes.push_back(folder / "node");
            if (c.outputs[i])
                write_fake_node(runtimes.back(), *c.outputs[i], c.statuses[i]);
            else
                fs::create_directories(runtimes.back());
            // This joins the folders with ':' and no leading separator, for example "/t/d0:/t/d1",
            // so the PATH order follows the case's outputs.
            path_variable += (i ? ":" : "") + folder.string();
        }
        // With no app folder and no QMP_NODE, PATH alone decides the result.
        auto result = find_node_runtime(std::nullopt, search_with({{"PATH", path_variable}}));
        if (c.found >= 0) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(*result, runtimes[static_cast<std::size_t>(c.found)]);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.older >= 0
                                          ? older_sentence(runtimes[static_cast<std::size_t>(c.older)], c.older_version)
                                          : not_found_sentence);
        }
    }
}

// The QMP_NODE runtime at exactly 22.15 wins over the newer bundled and PATH runtimes, and its
// file need not be named node. Without it, the bundled runtime beside the app folder comes before
// PATH.
TEST(NodeSearch, GivenRuntimeComesBeforeBundledAndPath)
{
    TempFolder temp;
    write_fake_node(temp.path() / "given" / "my-node", "v22.15.0");
    write_fake_node(temp.path() / "app" / "tovan-node", "v24.0.0");
    write_fake_node(temp.path() / "bin" / "node", "v24.0.0");
    auto path_variable = (temp.path() / "bin").string();

    auto given = search_with({{"QMP_NODE", (temp.path() / "given" / "my-node").string()}, {"PATH", path_variable}});
    EXPECT_EQ(find_node_runtime(temp.path() / "app", given).value_or({}), temp.path() / "given" / "my-node");

    auto bundled = search_with({{"PATH", path_variable}});
    EXPECT_EQ(find_node_runtime(temp.path() / "app", bundled).value_or({}), temp.path() / "app" / "tovan-node");
}

// A symbolic link to a runtime is accepted, and the link's own path, not its target, is returned.
TEST(NodeSearch, LinkToRuntimeCountsAsRegularFile)
{
    TempFolder temp;
    write_fake_node(temp.path() / "real" / "node-22", "v22.20.0");
    fs::create_directories(temp.path() / "bin");
    fs::create_symlink(temp.path() / "real" / "node-22", temp.path() / "bin" / "node");
    auto result = find_node_runtime(std::nullopt, search_with({{"PATH", (temp.path() / "bin").string()}}));
    EXPECT_EQ(result.value_or({}), temp.path() / "bin" / "node");
}

// The working folder holds a new-enough runtime, but the empty entries of "::" are skipped rather
// than read as ".", so the search reports not found.
TEST(NodeSearch, EmptyPathEntryIsNotTheWorkingFolder)
{
    TempFolder temp;
    write_fake_node(temp.path() / "node", "v24.0.0");
    testing::WorkingFolderChange change(temp.path());
    auto result = find_node_runtime(std::nullopt, search_with({{"PATH", "::"}}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), not_found_sentence);
}

TEST(NodeSearch, VersionRunnerRunsTheFileFoundAndReadsOnlyItsOutput)
{
    TempFolder temp;
    // A bare name is a file in the working folder, as the search found it, not a name in PATH.
    write_file(temp.path() / "node", "#!/bin/sh\necho v99.1.2\necho 'a warning' >&2\n");
    fs::permissions(temp.path() / "node", fs::perms::owner_all);
    write_fake_node(temp.path() / "failing", "v22.15.0", 1);
    testing::WorkingFolderChange change(temp.path());
    EXPECT_EQ(run_node_version("node"), "v99.1.2\n");
    EXPECT_EQ(run_node_version(temp.path() / "node"), "v99.1.2\n");
    // A runtime that exits non-zero and a file that does not exist both give no output at all.
    EXPECT_EQ(run_node_version("failing"), std::nullopt);
    EXPECT_EQ(run_node_version(temp.path() / "missing"), std::nullopt);
}

// Short enough to keep the tests fast, long enough for a shell script to answer on a busy machine.
constexpr std::chrono::milliseconds short_version_limit{300};

// Cleans up after a failing run: a candidate that was left behind is killed and reaped.
void expect_gone(pid_t pid)
{
    // If the process is still there, it is killed with SIGKILL and waited for, so later tests do
    // not inherit it.
    bool gone = testing::reaped(pid);
    EXPECT_TRUE(gone) << "the candidate " << pid << " was left running or unreaped";
    if (!gone) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

TEST(NodeSearch, CandidateThatDoesNotFinishIsKilledAndReaped)
{
    // A silent runtime and one that prints a new-enough version but never exits both give nullopt,
    // since output only counts from a run that finishes within the limit.
    for (std::string_view output : {"", "v22.15.0"}) {
        SCOPED_TRACE(output);
        TempFolder temp;
        write_hanging_node(temp.path() / "node", output, temp.path() / "pid");
        EXPECT_EQ(run_node_version(temp.path() / "node", short_version_limit), std::nullopt);
        // The hanging script writes its pid to this file, which is the only way the test learns
        // which process to check.
        auto pid = testing::read_pid_file(temp.path() / "pid");
        ASSERT_TRUE(pid) << "the candidate did not start within the limit";
        expect_gone(*pid);
    }
}

// A candidate that hangs is neither accepted nor remembered as older; the search goes on.
TEST(NodeSearch, HangingCandidateIsSkipped)
{
    struct Case {
        const char* name;
        std::string_view hanging_output;
        std::optional<std::string> later_output;
        bool later_found;
    } cases[] = {
        {"silent, then a runtime", "", "v22.15.0", true},
        {"new enough but never ends", "v24.0.0", std::nullopt, false},
        {"older and never ends", "v20.1.0", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        auto hanging = temp.path() / "given" / "node";
        fs::create_directories(hanging.parent_path());
        write_hanging_node(hanging, c.hanging_output, temp.path() / "pid");
        auto later = temp.path() / "bin" / "node";
        if (c.later_output) write_fake_node(later, *c.later_output);

        auto search = search_with({{"QMP_NODE", hanging.string()}, {"PATH", later.parent_path().string()}});
        // Without this, each case would wait for the search's default limit before giving up on
        // the hanging candidate.
        search.version_time_limit = short_version_limit;
        auto result = find_node_runtime(std::nullopt, search);
        // Both sides go through sentence_of, so one expectation covers the later path turned into
        // its "(found ...)" marker and the not-found sentence.
        EXPECT_EQ(sentence_of(result), c.later_found ? sentence_of(later) : not_found_sentence);
        auto pid = testing::read_pid_file(temp.path() / "pid");
        ASSERT_TRUE(pid) << "the candidate did not start within the limit";
        expect_gone(*pid);
    }
}

// The "none" folder does not exist and is passed over, and the PATH runtime at 18.0 is too old.
// The system folder's runtime is therefore chosen even though it is searched last.
TEST(NodeSearch, SystemFoldersComeLast)
{
    TempFolder temp;
    write_fake_node(temp.path() / "sys" / "node", "v22.15.0");
    write_fake_node(temp.path() / "bin" / "node", "v18.0.0");
    auto search = search_with({{"PATH", (temp.path() / "bin").string()}}, {temp.path() / "none", temp.path() / "sys"});
    EXPECT_EQ(find_node_runtime(std::nullopt, search).value_or({}), temp.path() / "sys" / "node");
}

TEST(NodeSearch, AcceptsThePinnedRuntime)
{
    // The path comes from the test environment and must point to a real runtime that passes the
    // version check.
    auto node = testing::required_environment("TOVAN_NODE");
    auto result = find_node_runtime(std::nullopt, search_with({{"QMP_NODE", node}}));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, fs::path(node));
}

// The checks run in this order: absolute path, final name main.js or cli.js, existence, not a
// link, then a regular file. A path ending in ".." fails the name check, and a trailing slash
// after a file counts as not found. A link fails whether or not its target exists, and a folder
// named cli.js fails the file check.
TEST(DevEntry, RefusalsInOrder)
{
    TempFolder temp;
    auto root = temp.path();
    write_file(root / "main.js", "");
    write_file(root / "index.js", "");
    fs::create_directories(root / "cli.js");
    fs::create_directories(root / "links");
    fs::create_symlink(root / "main.js", root / "links" / "main.js");
    fs::create_symlink(root / "gone.js", root / "links" / "cli.js");

    const std::string absolute = "QMP_DESKTOP_DEV_ENTRY must be an absolute path. Nothing was started.";
    const std::string named = "QMP_DESKTOP_DEV_ENTRY must be the unpacked main.js or cli.js. Nothing was started.";
    const std::string missing = "QMP_DESKTOP_DEV_ENTRY was not found. Nothing was started.";
    const std::string link = "QMP_DESKTOP_DEV_ENTRY must be a regular file, not a link. Nothing was started.";
    const std::string file = "QMP_DESKTOP_DEV_ENTRY must be a file. Nothing was started.";
    struct Case {
        std::string value;
        std::string refusal;
    } cases[] = {
        {"main.js", absolute},
        {"./main.js", absolute},
        {(root / "index.js").string(), named},
        {(root / "main.js" / "..").string(), named},
        {(root / "missing" / "main.js").string(), missing},
        {(root / "main.js").string() + "/", missing},
        {(root / "links" / "main.js").string(), link},
        {(root / "links" / "cli.js").string(), link},
        {(root / "cli.js").string(), file},
        {(root / "main.js").string(), ""},
        {(root / "cli.js" / ".." / "main.js").string(), ""},
    };
    for (const auto& c : cases) {
        auto result = check_dev_entry(c.value);
        if (c.refusal.empty()) {
            ASSERT_TRUE(result.ok()) << c.value << ": " << result.error();
            // A path containing ".." is accepted and returned unchanged, not normalized.
            EXPECT_EQ(result->string(), c.value) << "the path is taken as given";
        } else {
            ASSERT_FALSE(result.ok()) << c.value;
            EXPECT_EQ(result.error(), c.refusal) << c.value;
        }
    }
}

// tovan-protected.mjs counts as the entry only when a regular file named tovan-manifest.json sits
// beside it. The runtime folder is checked before the tovan folder inside the resources.
TEST(StudioEntry, NeedsManifestBesideEntry)
{
    const std::string missing =
        "This copy of Tovan is missing its Studio files. Reinstall Tovan from https://tovan.app/download";
    TempFolder temp;
    auto runtime = temp.path() / "runtime";
    auto resources = temp.path() / "resources";
    write_file(runtime / "tovan-protected.mjs", "");
    write_file(resources / "tovan" / "tovan-protected.mjs", "");

    // The runtime folder lacks its manifest, so the resources' copy is the entry once it has one.
    EXPECT_EQ(sentence_of(find_studio_entry(runtime, resources)), missing);
    write_file(resources / "tovan" / "tovan-manifest.json", "{}");
    EXPECT_EQ(find_studio_entry(runtime, resources).value_or({}), resources / "tovan" / "tovan-protected.mjs");

    // A complete runtime folder comes first; a folder named like the manifest does not count.
    fs::create_directories(runtime / "tovan-manifest.json");
    EXPECT_EQ(find_studio_entry(runtime, resources).value_or({}), resources / "tovan" / "tovan-protected.mjs");
    fs::remove(runtime / "tovan-manifest.json");
    write_file(runtime / "tovan-manifest.json", "{}");
    EXPECT_EQ(find_studio_entry(runtime, resources).value_or({}), runtime / "tovan-protected.mjs");

    // With neither folder known, the lookup gives the same missing-files sentence.
    EXPECT_EQ(sentence_of(find_studio_entry(std::nullopt, std::nullopt)), missing);
}

TEST(StudioEntry, FindsTheStandInStudioLaidOutAsShipped)
{
    // The entry path comes from the environment, and only its parent folder is passed to the
    // lookup.
    fs::path entry = testing::required_environment("TOVAN_STANDIN_STUDIO");
    auto result = find_studio_entry(entry.parent_path(), std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, entry);
}

} // namespace
} // namespace tovan
