/*
 * Tests the desktop action words and the action file through which one start of the program hands
 * a word to the running instance. The word functions convert in both directions with exact
 * matching. The argument scan reads values given as --tovan-action= arguments.
 * write_desktop_action leaves the bare word in the file. take_desktop_action reads the file once,
 * counting it only when the file is fresh, is a regular file and is owned by the running user, and
 * in every case shown the file is gone afterwards. File times are set with utimensat, so the age
 * limit can be tested to the nanosecond.
 */
#include "main/desktop_action.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "main_test_support.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;
using startup_testing::ScratchFolder;

// A wall time with whole seconds and nanoseconds, as file systems keep it.
const WallTime written_at = WallTime(std::chrono::seconds(1704067200)) + std::chrono::nanoseconds(123456789);

// Overwrites the file with the given bytes; binary mode keeps "\r\n" unchanged for the trim cases.
void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& path)
{
    // A read failure becomes marked text instead of failing the test, so the expectation that
    // compares against it prints the error.
    auto content = read_file(path);
    return content ? *content : "<unreadable: " + content.error() + ">";
}

// Sets both the access and modification times to the same instant, split into whole seconds and a
// nanosecond remainder; for example, 1.5 s after the epoch becomes tv_sec 1 and tv_nsec 500000000.
// AT_SYMLINK_NOFOLLOW changes a link itself rather than its target.
void set_modified(const std::filesystem::path& path, WallTime time)
{
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    timespec times[2];
    for (auto& t : times) {
        t.tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
        t.tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
    }
    // An ASSERT in a void helper returns from the helper only; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(DesktopAction, WordsMatchExactly)
{
    struct {
        const char* word;
        std::optional<DesktopAction> expected;
    } cases[] = {
        {"new-thread", DesktopAction::NewThread},
        {"quick", DesktopAction::Quick},
        {"decisions", DesktopAction::Decisions},
        {"Quick", std::nullopt},
        {" quick", std::nullopt},
        {"new_thread", std::nullopt},
        {"", std::nullopt},
    };
    // The reverse conversion is checked only for words that map to an action.
    for (const auto& c : cases) {
        EXPECT_EQ(desktop_action_from_word(c.word), c.expected) << c.word;
        if (c.expected) {
            EXPECT_EQ(desktop_action_word(*c.expected), c.word);
        }
    }
}

TEST(DesktopAction, FilePathNamesIdentifierAndPort)
{
    EXPECT_EQ(desktop_action_file_path("/run/user/1000", "org.tovan.test", 5000),
              std::filesystem::path("/run/user/1000/org.tovan.test.5000.action"));
}

TEST(DesktopAction, ArgumentScanTakesFirstValidWord)
{
    // The scan takes the value after the exact prefix at the start of an argument and trims it.
    // The sixth case shows the trim also drops the multi-byte sequence before the word. The result
    // is the first argument whose value is a known word, so a later valid word does not win. A
    // flag whose word is in the next argument does not count, and index 0 is scanned like any
    // other argument.
    struct {
        std::vector<std::string> arguments;
        std::optional<DesktopAction> expected;
    } cases[] = {
        {{"/usr/bin/tovan", "--tovan-action=unknown", "--tovan-action= \tquick \n"}, DesktopAction::Quick},
        {{"/usr/bin/tovan", "--tovan-action=Quick"}, std::nullopt},
        {{"/usr/bin/tovan", "--tovan-action=new-thread", "--tovan-action=quick"}, DesktopAction::NewThread},
        {{"--tovan-action=decisions"}, DesktopAction::Decisions},
        {{"/usr/bin/tovan", "--tovan-action", "quick"}, std::nullopt},
        {{"/usr/bin/tovan", "x--tovan-action=quick",
          "--tovan-action=\xe3\x80\x80"
          "decisions"},
         DesktopAction::Decisions},
        {{"/usr/bin/tovan", "--started-at-login"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_desktop_action_argument(c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
    }
}

TEST(DesktopAction, TakeHonoursAgeAndDeletesTheFile)
{
    ScratchFolder folder;
    // An action counts when its file is between 0 and 30 s old, both ends included; one nanosecond
    // older, a time in the future, or an hour old gives nothing.
    struct {
        std::chrono::nanoseconds age;
        bool counts;
    } cases[] = {
        {0ns, true}, {10s, true}, {30s, true}, {30s + 1ns, false}, {-1ns, false}, {1h, false},
    };
    auto path = folder / "org.tovan.test.4317.action";
    for (const auto& c : cases) {
        write_text(path, "decisions");
        set_modified(path, written_at);
        // The current time passed in is the file time plus the age, so the age is exact to the
        // nanosecond.
        auto taken = take_desktop_action(path, written_at + c.age);
        EXPECT_EQ(taken, c.counts ? std::optional(DesktopAction::Decisions) : std::nullopt) << c.age.count() << " ns";
        // The file is removed whether or not its action counted.
        EXPECT_FALSE(std::filesystem::exists(path)) << c.age.count() << " ns";
    }
}

TEST(DesktopAction, TakeTrimsTheWordAndRefusesOtherText)
{
    ScratchFolder folder;
    // Surrounding spaces and line ends are trimmed; what remains must be exactly one known
    // lower-case word, and anything else gives nothing, including an empty file or an invalid
    // byte.
    struct {
        std::string content;
        std::optional<DesktopAction> expected;
    } cases[] = {
        {"quick", DesktopAction::Quick},
        {"\n  new-thread \r\n", DesktopAction::NewThread},
        {"Decisions", std::nullopt},
        {"quick quick", std::nullopt},
        {"", std::nullopt},
        {"quick\xff", std::nullopt},
    };
    auto path = folder / "action";
    for (const auto& c : cases) {
        write_text(path, c.content);
        set_modified(path, written_at);
        EXPECT_EQ(take_desktop_action(path, written_at + 1s), c.expected) << c.content;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.content;
    }
}

TEST(DesktopAction, SecondTakeFindsNothing)
{
    ScratchFolder folder;
    auto path = folder / "action";
    ASSERT_TRUE(write_desktop_action(path, DesktopAction::Decisions).ok());
    auto now = std::chrono::system_clock::now();
    // The first take deletes the file, so the second finds nothing.
    EXPECT_EQ(take_desktop_action(path, now), DesktopAction::Decisions);
    EXPECT_EQ(take_desktop_action(path, now), std::nullopt);
}

TEST(DesktopAction, WriteReplacesContentWithTheBareWord)
{
    ScratchFolder folder;
    auto path = folder / "action";
    // Longer old content must not remain after the shorter word.
    write_text(path, "new-thread and more");
    ASSERT_TRUE(write_desktop_action(path, DesktopAction::Quick).ok());
    EXPECT_EQ(read_text(path), "quick");
}

TEST(DesktopAction, WriteReplacesAPlantedLinkInsteadOfFollowingIt)
{
    ScratchFolder folder;
    auto victim = folder / "victim";
    write_text(victim, "precious");
    auto path = folder / "action";
    std::filesystem::create_symlink(victim, path);

    // Writing replaces the link with a regular file instead of writing through it, so the link's
    // target keeps its text.
    ASSERT_TRUE(write_desktop_action(path, DesktopAction::Decisions).ok());

    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read_text(path), "decisions");
}

TEST(DesktopAction, TakeIgnoresAPlantedLinkAndRemovesIt)
{
    ScratchFolder folder;
    auto planted = folder / "planted";
    write_text(planted, "quick");
    auto path = folder / "action";
    std::filesystem::create_symlink(planted, path);
    auto now = std::chrono::system_clock::now();

    // Take does not read through the link; it removes only the link, and the target is left as it
    // was.
    EXPECT_EQ(take_desktop_action(path, now), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_EQ(read_text(planted), "quick");
}

TEST(DesktopAction, TakeIgnoresAnotherUsersFileAndRemovesIt)
{
    // Only root can give a file to another user id, so the test is skipped for anyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    ScratchFolder folder;
    auto path = folder / "action";
    write_text(path, "decisions");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto now = std::chrono::system_clock::now();
    // The file time is fresh, so its age cannot be the reason it is refused.
    set_modified(path, now);

    EXPECT_EQ(take_desktop_action(path, now), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(DesktopAction, TakeOfAMissingFileGivesNothing)
{
    ScratchFolder folder;
    // A missing file is no error; it just gives no action.
    EXPECT_EQ(take_desktop_action(folder / "none", std::chrono::system_clock::now()), std::nullopt);
}

} // namespace
} // namespace tovan
