#include "base/file.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tovan {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFile, CreatesThenReplacesAndLeavesNoTemporaryFile)
{
    ScratchFolder folder;
    auto path = folder / "state.json";
    ASSERT_TRUE(replace_file(path, "first"));
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), "first");

    std::string binary("\0\xff\n second", 10);
    ASSERT_TRUE(replace_file(path, binary));
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), binary);
    ASSERT_TRUE(replace_file(path, ""));
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), "");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"state.json"});
}

TEST(ReplaceFile, KeepsThePermissionsOfTheFileItReplaces)
{
    ScratchFolder folder;
    for (auto mode : {fs::perms::owner_read | fs::perms::owner_write,
                      fs::perms::owner_all | fs::perms::group_read}) {
        auto path = folder / "private";
        ASSERT_TRUE(replace_file(path, "secret"));
        fs::permissions(path, mode);
        ASSERT_TRUE(replace_file(path, "new secret"));
        EXPECT_EQ(fs::status(path).permissions(), mode);
        EXPECT_EQ(read_file(path).value_or("<unreadable>"), "new secret");
    }
}

TEST(ReplaceFile, KeepsAnOpenReaderOnTheOldContent)
{
    ScratchFolder folder;
    auto path = folder / "notes";
    ASSERT_TRUE(replace_file(path, "old"));
    Fd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(replace_file(path, "new content"));
    char buffer[32] = {};
    ASSERT_EQ(::read(reader.get(), buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer), "old");
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), "new content");
}

TEST(ReplaceFile, FailureLeavesTheFolderAsItWas)
{
    ScratchFolder folder;
    auto occupied = folder / "occupied";
    fs::create_directory(occupied);
    ASSERT_TRUE(replace_file(occupied / "inside", "kept"));

    struct Case {
        const char* name;
        fs::path path;
        const char* error_end;
    } cases[] = {
        {"missing folder", folder / "missing" / "file", "No such file or directory (os error 2)"},
        {"folder in the way", occupied, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = names_in(folder.path());
        auto written = replace_file(c.path, "data");
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().ends_with(c.error_end)) << written.error();
        EXPECT_NE(written.error().find(c.path.string()), std::string::npos) << written.error();
        EXPECT_EQ(names_in(folder.path()), before);
    }
    EXPECT_EQ(read_file(occupied / "inside").value_or("<unreadable>"), "kept");
}

TEST(ReadFile, HonoursTheSizeCap)
{
    ScratchFolder folder;
    auto path = folder / "data";
    std::string content(40000, 'x');
    ASSERT_TRUE(replace_file(path, content));

    EXPECT_EQ(read_file(path, content.size()).value_or("<refused>"), content);
    auto refused = read_file(path, content.size() - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "\"" + path.string() + "\" is larger than 39999 bytes");
}

TEST(ReadFile, ReadsFilesWhoseSizeIsNotKnownAhead)
{
    auto status = read_file("/proc/self/status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking)
{
    ScratchFolder folder;
    auto fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        const char* name;
        fs::path path;
        std::string error;
    } cases[] = {
        {"missing", folder / "missing",
         "could not open \"" + (folder / "missing").string() +
             "\": No such file or directory (os error 2)"},
        {"folder", folder.path(), "\"" + folder.path().string() + "\" is not a regular file"},
        {"named pipe without writer", fifo, "\"" + fifo.string() + "\" is not a regular file"},
        {"device", "/dev/zero", "\"/dev/zero\" is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_file(c.path);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST(ReadOwnFile, ReadsOnlyARegularFileOfThisUserThatNobodyElseMayWrite)
{
    ScratchFolder folder;
    auto write = [&](const std::string& name, const std::string& content, mode_t mode) {
        auto path = folder / name;
        EXPECT_TRUE(replace_file(path, content));
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    write("private", "{}", 0600);
    write("readable", "{}", 0644);
    write("group-writable", "{}", 0620);
    write("world-writable", "{}", 0602);
    write("large", std::string(65, 'x'), 0600);
    fs::create_symlink(folder / "private", folder / "link");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_directory(folder / "folder");
    struct {
        std::string name;
        bool readable;
    } cases[] = {
        {"private", true}, {"readable", true}, {"group-writable", false}, {"world-writable", false},
        {"large", false},  {"link", false},    {"pipe", false},           {"folder", false},
        {"missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_own_file(folder / c.name, 64).ok(), c.readable) << c.name;

    // Another owner: only root can make such a file here.
    if (::geteuid() == 0) {
        auto path = write("foreign", "{}", 0600);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(read_own_file(path, 64).ok());
    }
}

TEST(OpenForWriting, TruncatesAndIsCloseOnExec)
{
    ScratchFolder folder;
    auto path = folder / "log";
    ASSERT_TRUE(replace_file(path, "a long earlier content"));
    auto file = open_for_writing(path);
    ASSERT_TRUE(file) << file.error();
    EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::write(file->get(), "new", 3), 3);
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), "new");

    auto refused = open_for_writing(folder / "missing" / "log");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().ends_with("No such file or directory (os error 2)")) << refused.error();
}

TEST(PathPredicates, FollowLinksExceptForTheLinkTest)
{
    ScratchFolder folder;
    ASSERT_TRUE(replace_file(folder / "file", "x"));
    fs::create_directory(folder / "folder");
    fs::create_symlink(folder / "file", folder / "link-to-file");
    fs::create_symlink(folder / "folder", folder / "link-to-folder");
    fs::create_symlink(folder / "nothing", folder / "dangling");
    ASSERT_TRUE(replace_file(folder / "folder" / "inner", "x"));
    fs::permissions(folder / "folder", fs::perms::none);
    bool root = ::geteuid() == 0; // root passes through folders it cannot search

    struct Case {
        fs::path path;
        bool exists;
        bool regular;
        bool symlink;
    } cases[] = {
        {folder / "file", true, true, false},
        {folder / "folder", true, false, false},
        {folder / "link-to-file", true, true, true},
        {folder / "link-to-folder", true, false, true},
        {folder / "dangling", false, false, true},
        {folder / "missing", false, false, false},
        {folder / "file" / "below-a-file", false, false, false},
        {folder / "folder" / "inner", root, root, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(path_exists(c.path), c.exists);
        EXPECT_EQ(path_is_regular_file(c.path), c.regular);
        EXPECT_EQ(path_is_symlink(c.path), c.symlink);
    }
    fs::permissions(folder / "folder", fs::perms::owner_all);
}

} // namespace
} // namespace tovan
