/*
 * Exercises the file helpers on real files, each test in a fresh ScratchFolder: whole-file
 * replacement, capped reads, reads and writes limited to files the user alone owns and controls,
 * streamed replacements, private folders, path predicates and unnamed files. Most cases leave a
 * path in an awkward state, such as a link, a pipe, a wrong mode or another owner. They then check
 * the exact error text and that nothing else in the folder changed. Cases that need another owner
 * run only as root, since only root can chown a file away.
 */
#include "base/file.h"
#include "base/host_context.h"
#include "scratch_folder.h"
#include "write_faults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovan {
namespace {

namespace fs = std::filesystem;

// Lists one folder's entries in sorted order, so a test can compare listings before and after and
// catch any temporary file a replacement left behind.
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

    // The explicit length of 10 keeps the leading NUL byte, where a plain C string would end, so
    // this shows content is written as bytes.
    std::string binary("\0\xff\n second", 10);
    ASSERT_TRUE(replace_file(path, binary));
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), binary);
    // Empty content must give an empty file, not a failure.
    ASSERT_TRUE(replace_file(path, ""));
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), "");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"state.json"});
}

TEST(ReplaceFile, KeepsThePermissionsOfTheFileItReplaces)
{
    ScratchFolder folder;
    // Each round sets a different mode on the existing file and expects the replacement to keep it
    // exactly, including the group read bit of the second mode.
    for (auto mode : {fs::perms::owner_read | fs::perms::owner_write, fs::perms::owner_all | fs::perms::group_read}) {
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
    // The reader opens before the replacement and still reads the 3 bytes of "old" afterwards, so
    // replace_file must put a new file in place rather than rewrite the one the reader holds.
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
    // This file inside the occupied folder must survive the failed attempt to replace the folder
    // itself.
    ASSERT_TRUE(replace_file(occupied / "inside", "kept"));

    struct Case {
        const char* name;
        fs::path path;
        const char* error_end;
    } cases[] = {
        {"missing folder", folder / "missing" / "file", "No such file or directory (os error 2)"},
        {"folder in the way", occupied, "Is a directory (os error 21)"},
    };
    // Each failure must end with the OS error text and name the path. It must also leave the
    // folder listing unchanged, so no half-written temporary file remains.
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

    // The cap is inclusive: the 40000-byte file reads with a cap of 40000 and is refused with
    // 39999.
    EXPECT_EQ(read_file(path, content.size()).value_or("<refused>"), content);
    auto refused = read_file(path, content.size() - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "\"" + path.string() + "\" is larger than 39999 bytes");
}

TEST(ReadFile, ReadsFilesWhoseSizeIsNotKnownAhead)
{
    // Files under /proc report a size of zero, so this passes only if read_file reads to the end
    // instead of trusting the size given ahead.
    auto status = read_file("/proc/self/status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking)
{
    ScratchFolder folder;
    auto fifo = folder / "fifo";
    // The pipe has no writer, so an ordinary blocking open for reading would hang; every case
    // below expects a refusal instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        const char* name;
        fs::path path;
        std::string error;
    } cases[] = {
        {"missing", folder / "missing",
         "could not open \"" + (folder / "missing").string() + "\": No such file or directory (os error 2)"},
        {"folder", folder.path(), "\"" + folder.path().string() + "\" is not a regular file"},
        {"named pipe without writer", fifo, "\"" + fifo.string() + "\" is not a regular file"},
        {"device", "/dev/zero", "\"/dev/zero\" is not a regular file"},
    };
    // A missing path fails at the open with the OS error; a folder, a pipe and a device are
    // refused as not regular files.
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
    // The mode is set after the write, so the mode under test does not depend on the umask.
    auto write = [&](const std::string& name, const std::string& content, mode_t mode) {
        auto path = folder / name;
        EXPECT_TRUE(replace_file(path, content));
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    write("private", "{}", 0600);
    write("readable", "{}", 0644);
    write("group-writable", "{}", 0620);
    // Only root can give a file to a group that is not the user's own.
    if (::geteuid() == 0) {
        // As root the file's group becomes one that is not the user's own, so the group-writable
        // case is refused then.
        ASSERT_EQ(::chown((folder / "group-writable").c_str(), ::geteuid(), 65534), 0);
    }
    write("world-writable", "{}", 0602);
    // 65 bytes is one above the cap of 64 passed below.
    write("large", std::string(65, 'x'), 0600);
    fs::create_symlink(folder / "private", folder / "link");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_directory(folder / "folder");
    // A link is refused even though it points at a file that is accepted.
    struct {
        std::string name;
        bool readable;
    } cases[] = {
        {"private", true},
        {"readable", true},
        {"group-writable", ::geteuid() != 0 && primary_group_is_private()},
        {"world-writable", false},
        {"large", false},
        {"link", false},
        {"pipe", false},
        {"folder", false},
        {"missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_own_file(folder / c.name, 64).ok(), c.readable) << c.name;

    // Another owner: only root can make such a file here.
    if (::geteuid() == 0) {
        // This file is the user's in every way but its owner, so only the owner check can refuse
        // it.
        auto path = write("foreign", "{}", 0600);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(read_own_file(path, 64).ok());
    }
}

// A file that only the user's own group may also write to is what an earlier version left under
// the umask 002: it is taken, and made private.
TEST(ReadOwnFile, TakesAFileWritableByTheUsersOwnGroupAndMakesItPrivate)
{
    // The rule holds only when the process's group is the user's own, so without that there is
    // nothing to check.
    if (!primary_group_is_private()) GTEST_SKIP() << "the process's group is not a group of the user's own";
    ScratchFolder folder;
    auto path = folder / "settings.json";
    ASSERT_TRUE(replace_file(path, "{}"));
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    EXPECT_EQ(read_own_file(path, 64).value_or("<refused>"), "{}");
    // Reading the group-writable file also rewrote its mode, from 0664 to 0600.
    EXPECT_EQ(mode_of(path), 0600);
    // Writable by others as well: refused and left as it is.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // Once others may write too, the file is refused and its mode stays 0666, so tightening
    // happens only in the group case.
    auto refused = read_own_file(path, 64);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "\"" + path.string() + "\" may be written by other users (mode 0666)");
    EXPECT_EQ(mode_of(path), 0666);
}

TEST(ReplacePrivateFile, IsTheUsersAloneWhateverTheUmaskAndReplacesWhatWasThere)
{
    ScratchFolder folder;
    auto path = folder / "state.json";
    ASSERT_TRUE(replace_file(path, "readable by all"));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // Even 0277, which would strip the owner's own write bit, must give 0600, so the mode is set
    // regardless of the umask. Each round also replaces the file left by the round before.
    for (mode_t mask : {mode_t{002}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        {
            // The umask lasts only for this block, so the checks after it run under the usual
            // mask.
            ScopedUmask umask(mask);
            ASSERT_TRUE(replace_private_file(path, "content " + std::to_string(mask)));
        }
        EXPECT_EQ(mode_of(path), 0600);
        EXPECT_EQ(read_file(path).value_or("<unreadable>"), "content " + std::to_string(mask));
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"state.json"});
    }
    // A link at the path is replaced itself; what it pointed to is left alone.
    ASSERT_TRUE(replace_file(folder / "target", "not mine to change"));
    fs::remove(path);
    fs::create_symlink(folder / "target", path);
    // The link at path is replaced by a regular file, while target keeps its content.
    ASSERT_TRUE(replace_private_file(path, "new"));
    EXPECT_FALSE(path_is_symlink(path));
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), "new");
    EXPECT_EQ(read_file(folder / "target").value_or("<unreadable>"), "not mine to change");
}

TEST(ReplacePrivateFile, AFailureChangesNothingAndLeavesNothing)
{
    ScratchFolder folder;
    auto path = folder / "state.json";
    ASSERT_TRUE(replace_private_file(path, "old"));
    fs::create_directory(folder / "occupied");
    ASSERT_TRUE(replace_private_file(folder / "occupied" / "inside", "kept"));
    struct Case {
        const char* name;
        fs::path path;
        std::optional<rlim_t> size_limit;
        std::string error;
    } cases[] = {
        {"a write that fails", path, 0, "File too large (os error 27)"},
        {"a write cut short", path, 2, "File too large (os error 27)"},
        {"a folder in the way", folder / "occupied", std::nullopt, "Is a directory (os error 21)"},
        {"no folder", folder / "missing" / "state.json", std::nullopt, "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = names_in(folder.path());
        // The limit exists only inside this lambda, so it applies to the replace_private_file call
        // and not to the reads that check the result.
        Status written = [&] {
            std::optional<FileSizeLimit> limit;
            if (c.size_limit) limit.emplace(*c.size_limit);
            return replace_private_file(c.path, "new content");
        }();
        ASSERT_FALSE(written);
        // These errors are compared whole: both write failures and the open failures carry only
        // the OS text, with no path.
        EXPECT_EQ(written.error(), c.error);
        EXPECT_EQ(names_in(folder.path()), before);
    }
    // After all four failures the old content is still there, and the occupied folder still holds
    // only its file.
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), "old");
    EXPECT_EQ(names_in(folder / "occupied"), std::vector<std::string>{"inside"});
}

// A large file streams into a fixed name beside its place; a leftover there, even a link, is
// replaced rather than written through; until the commit the old content stays, and a
// replacement that is dropped leaves nothing.
TEST(FileReplacement, StreamsUnderAFixedNameAndCommitsInOneStep)
{
    ScratchFolder folder;
    auto path = folder / "model.bin";
    auto part = folder / "model.part";
    ASSERT_TRUE(replace_private_file(path, "old"));
    ASSERT_TRUE(replace_file(folder / "elsewhere", "not mine to change"));
    // The part name starts out as a link elsewhere. begin_at must replace that link rather than
    // write through it, which the check of "elsewhere" after the commit confirms.
    fs::create_symlink(folder / "elsewhere", part);
    {
        ScopedUmask umask(002);
        // This replacement is dropped at the end of the block without a commit; under umask 002
        // its part file is still 0600.
        auto dropped = FileReplacement::begin_at(path, part);
        ASSERT_TRUE(dropped) << dropped.error();
        ASSERT_TRUE(dropped->write("never kept"));
        EXPECT_EQ(mode_of(part), 0600);
    }
    // Dropping the uncommitted replacement removed its part file.
    EXPECT_FALSE(path_exists(part));
    auto replacement = FileReplacement::begin_at(path, part);
    ASSERT_TRUE(replacement) << replacement.error();
    for (const char* piece : {"one ", "two ", "three"}) ASSERT_TRUE(replacement->write(piece));
    // Until the commit, readers of the final path still see the old content.
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), "old");
    ASSERT_TRUE(replacement->commit());
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), "one two three");
    EXPECT_EQ(read_file(folder / "elsewhere").value_or("<unreadable>"), "not mine to change");
    // After the commit the part name is gone, leaving only the final file and the link's former
    // target.
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"elsewhere", "model.bin"}));
    // A committed replacement accepts no more writes.
    EXPECT_FALSE(replacement->write("late"));
}

TEST(OwnFolder, MadeWithItsParentsPrivateAndAnEarlierOneTightened)
{
    ScratchFolder folder;
    {
        // With umask 0277 the owner would lack write and search, yet every folder made on the way,
        // parents included, comes out 0700.
        ScopedUmask umask(0277);
        ASSERT_TRUE(make_own_folder(folder / "a" / "b" / "c"));
    }
    for (const fs::path& made : {folder / "a", folder / "a" / "b", folder / "a" / "b" / "c"})
        EXPECT_EQ(mode_of(made), 0700) << made;

    fs::create_directory(folder / "open");
    // 02775 becomes 02700: only the group and other bits are cleared, and the setgid bit stays.
    ASSERT_EQ(::chmod((folder / "open").c_str(), 02775), 0);
    fs::create_symlink(folder / "open", folder / "moved");
    // The link is followed to tighten its target, and the link itself stays in place.
    ASSERT_TRUE(make_own_folder(folder / "moved"));
    EXPECT_EQ(mode_of(folder / "open"), 02700);
    EXPECT_TRUE(path_is_symlink(folder / "moved"));

    ASSERT_TRUE(replace_file(folder / "file", "x"));
    // A file at the path and a file in the middle of it both fail with ENOTDIR, and the message
    // carries no path.
    auto file = make_own_folder(folder / "file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Not a directory (os error 20)");
    auto below_file = make_own_folder(folder / "file" / "inner");
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error(), "Not a directory (os error 20)");
    // As root, a folder of another uid is refused. The message names euid 0, and the folder's mode
    // stays 0775.
    if (::geteuid() == 0) {
        fs::create_directory(folder / "theirs");
        ASSERT_EQ(::chown((folder / "theirs").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod((folder / "theirs").c_str(), 0775), 0);
        auto theirs = make_own_folder(folder / "theirs");
        ASSERT_FALSE(theirs);
        EXPECT_EQ(theirs.error(), "\"" + (folder / "theirs").string() + "\" is owned by uid 65534, not 0");
        EXPECT_EQ(mode_of(folder / "theirs"), 0775);
    }
}

// The Studio's log and files like it: the user's alone, never through a link, and emptied only
// once they passed the checks.
TEST(OpenForWriting, OpensOnlyAPrivateRegularFileOfTheUsers)
{
    ScratchFolder folder;
    {
        ScopedUmask umask(002);
        // Even under umask 002 a newly made file is 0600.
        auto created = open_for_writing(folder / "new.log");
        ASSERT_TRUE(created) << created.error();
    }
    EXPECT_EQ(mode_of(folder / "new.log"), 0600);

    auto earlier = folder / "earlier.log";
    ASSERT_TRUE(replace_file(earlier, "an earlier run's output"));
    ASSERT_EQ(::chmod(earlier.c_str(), 0664), 0);
    // An earlier file with mode 0664 is accepted, tightened to 0600 and emptied.
    ASSERT_TRUE(open_for_writing(earlier));
    EXPECT_EQ(mode_of(earlier), 0600);
    EXPECT_EQ(read_file(earlier).value_or("<unreadable>"), "");

    ASSERT_TRUE(replace_file(folder / "elsewhere", "not mine to change"));
    fs::create_symlink(folder / "elsewhere", folder / "link.log");
    ASSERT_EQ(::mkfifo((folder / "pipe.log").c_str(), 0600), 0);
    // The pipe fails with ENXIO, which a non-blocking open for writing gives when no reader is
    // present, so the call cannot hang waiting for one.
    struct Case {
        const char* name;
        bool needs_root;
        std::string error;
    } cases[] = {
        {"link.log", false, "\"" + (folder / "link.log").string() + "\" is a symbolic link"},
        {"pipe.log", false,
         "could not open \"" + (folder / "pipe.log").string() +
             "\" for writing: No such device or address (os error 6)"},
        {"theirs.log", true, "\"" + (folder / "theirs.log").string() + "\" is owned by uid 65534, not 0"},
    };
    // The other owner's file exists only when run as root; its case is skipped otherwise.
    if (::geteuid() == 0) {
        ASSERT_TRUE(replace_file(folder / "theirs.log", "theirs"));
        ASSERT_EQ(::chown((folder / "theirs.log").c_str(), 65534, 65534), 0);
    }
    for (const Case& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        auto refused = open_for_writing(folder / c.name);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.error);
    }
    // The refusals must not have emptied what the link points to, nor the other owner's file.
    EXPECT_EQ(read_file(folder / "elsewhere").value_or("<unreadable>"), "not mine to change");
    if (::geteuid() == 0) {
        EXPECT_EQ(read_file(folder / "theirs.log").value_or("<unreadable>"), "theirs");
    }
}

// TMPDIR is used only when it is an absolute path to an existing folder. Unset, empty, relative,
// missing or file values all fall back to /tmp.
TEST(TemporaryFilesFolder, TmpdirOnlyWhenItNamesAFolderByItsAbsolutePath)
{
    ScratchFolder folder;
    ASSERT_TRUE(replace_file(folder / "file", "x"));
    struct Case {
        std::optional<std::string> tmpdir;
        fs::path expected;
    } cases[] = {
        {folder.path().string(), folder.path()},
        {std::nullopt, "/tmp"},
        {"", "/tmp"},
        {".", "/tmp"},
        {"reltmp", "/tmp"},
        {(folder / "missing").string(), "/tmp"},
        {(folder / "file").string(), "/tmp"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> variables;
        if (c.tmpdir) variables["TMPDIR"] = *c.tmpdir;
        // Each case passes its own variables through a fixed HostContext, so the process's real
        // TMPDIR plays no part.
        EXPECT_EQ(temporary_files_folder(HostContext::fixed(variables, std::nullopt)), c.expected)
            << c.tmpdir.value_or("<unset>");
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
    // Only "new" remains of the 22-byte earlier content, so the open truncated the file.
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), "new");

    // A missing parent folder is not created; the open fails with the OS error.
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
    // With no permissions left on the folder, an ordinary user cannot reach its contents, which is
    // why the inner file exists and is regular only for root.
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
    // path_exists and path_is_regular_file follow links, so a link to a file counts as both and a
    // dangling link as neither. path_is_symlink looks at the link itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(path_exists(c.path), c.exists);
        EXPECT_EQ(path_is_regular_file(c.path), c.regular);
        EXPECT_EQ(path_is_symlink(c.path), c.symlink);
    }
    // Restores the folder's permissions so its contents can be reached again.
    fs::permissions(folder / "folder", fs::perms::owner_all);
}

// Fixtures that belong to another user; only root can give a file away.
constexpr uid_t other_uid = 65534;
bool can_give_away() { return ::geteuid() == 0; }

// lchown changes a link itself rather than its target. The ASSERT returns only from this helper,
// not from the calling test.
void give_away(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), other_uid, other_uid), 0) << path; }

TEST(ReadPrivateFile, ReadsOnlyARegularFileOfThisUsersAlone)
{
    // The cap is inclusive: 64 bytes read, while 65 are refused.
    constexpr std::size_t cap = 64;
    auto write = [](const fs::path& path, const std::string& content, fs::perms mode) {
        ASSERT_TRUE(replace_file(path, content));
        fs::permissions(path, mode);
    };
    const auto private_mode = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        bool needs_root;
        // The content read, or the end of the error after the quoted path.
        std::optional<std::string> content;
        std::string error;
    } cases[] = {
        {"private file", [&](const fs::path& p) { write(p, "secret", private_mode); }, false, "secret", ""},
        {"exactly the cap", [&](const fs::path& p) { write(p, std::string(cap, 'k'), private_mode); }, false,
         std::string(cap, 'k'), ""},
        {"larger than the cap", [&](const fs::path& p) { write(p, std::string(cap + 1, 'k'), private_mode); }, false,
         std::nullopt, " is larger than 64 bytes"},
        {"readable by the group", [&](const fs::path& p) { write(p, "secret", private_mode | fs::perms::group_read); },
         false, std::nullopt, " has permission bits for group or others (mode 0640)"},
        {"readable by others", [&](const fs::path& p) { write(p, "secret", private_mode | fs::perms::others_read); },
         false, std::nullopt, " has permission bits for group or others (mode 0604)"},
        {"link to a private file",
         [&](const fs::path& p) {
             write(p.parent_path() / "target", "secret", private_mode);
             fs::create_symlink(p.parent_path() / "target", p);
         },
         false, std::nullopt, " is a symbolic link"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, false, std::nullopt, " is not a regular file"},
        {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false, std::nullopt,
         " is not a regular file"},
        {"another user's file",
         [&](const fs::path& p) {
             write(p, "secret", private_mode);
             give_away(p);
         },
         true, std::nullopt, " is owned by uid 65534, not " + std::to_string(::geteuid())},
    };
    // Each case gets its own scratch folder, so one case's link target cannot clash with another's
    // files.
    for (const auto& c : cases) {
        if (c.needs_root && !can_give_away()) continue;
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        auto path = folder / "identity.json";
        c.prepare(path);
        // read_private_file is stricter than read_own_file: any group or other bit is refused, not
        // only write bits, as modes 0640 and 0604 show.
        auto read = read_private_file(path, cap);
        if (c.content) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, c.content);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), "\"" + path.string() + "\"" + c.error);
        }
    }
}

TEST(ReadPrivateFile, NothingAtThePathIsNoFile)
{
    ScratchFolder folder;
    // A missing file is a success that holds no content, not an error.
    auto read = read_private_file(folder / "missing", 64);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, std::nullopt);
}

TEST(PrivateFolder, OnlyAFolderOfThisUserThatNobodyElseWritesToIsPrivate)
{
    // Builds a prepare step that only changes the scratch folder's mode and returns the folder
    // itself for examination.
    auto with_mode = [](mode_t mode) {
        return [mode](const fs::path& scratch) {
            EXPECT_EQ(::chmod(scratch.c_str(), mode), 0);
            return scratch;
        };
    };
    struct Case {
        const char* name;
        // Prepares the scratch folder and answers the path to examine.
        std::function<fs::path(const fs::path& scratch)> prepare;
        bool needs_root;
        bool is_private;
    } cases[] = {
        {"mode 0700", with_mode(0700), false, true},
        {"mode 0755", with_mode(0755), false, true},
        {"writable by the group", with_mode(0770), false, false},
        {"shared like /tmp", with_mode(01777), false, false},
        {"link to a private folder",
         [](const fs::path& scratch) {
             fs::create_symlink(scratch, scratch / "link");
             return scratch / "link";
         },
         false, true},
        {"a file",
         [](const fs::path& scratch) {
             EXPECT_TRUE(replace_file(scratch / "file", "x"));
             return scratch / "file";
         },
         false, false},
        {"missing", [](const fs::path& scratch) { return scratch / "missing"; }, false, false},
        {"another user's folder",
         [](const fs::path& scratch) {
             give_away(scratch);
             return scratch;
         },
         true, false},
    };
    // Here only write access by others makes a folder non-private: 0755 passes, while 0770 and
    // 01777 fail. A link to a private folder is followed and accepted.
    for (const auto& c : cases) {
        if (c.needs_root && !can_give_away()) continue;
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        EXPECT_EQ(path_is_private_folder(c.prepare(folder.path())), c.is_private);
    }
}

TEST(PrivateFolder, MadeWhenMissingAndRefusedWhenNotThisUsersAlone)
{
    // make_private_folder is stricter than path_is_private_folder: an existing folder must be no
    // link and have exactly mode 0700, so 0755 is refused here.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        bool needs_root;
        // The end of the error after the quoted path; empty when the folder is accepted.
        std::string error;
    } cases[] = {
        {"missing", [](const fs::path&) {}, false, ""},
        {"already made", [](const fs::path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false, ""},
        {"mode 0755",
         [](const fs::path& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
         },
         false, " has mode 0755, not 0700"},
        {"writable by everyone",
         [](const fs::path& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(p.c_str(), 01777), 0);
         },
         false, " has mode 1777, not 0700"},
        {"link to a private folder",
         [](const fs::path& p) {
             ASSERT_EQ(::mkdir((p.string() + "-target").c_str(), 0700), 0);
             fs::create_symlink(p.string() + "-target", p);
         },
         false, " is a symbolic link"},
        {"a file", [](const fs::path& p) { ASSERT_TRUE(replace_file(p, "x")); }, false, " is not a folder"},
        {"another user's folder",
         [](const fs::path& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
             give_away(p);
         },
         true, " is owned by uid 65534, not " + std::to_string(::geteuid())},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !can_give_away()) continue;
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        auto path = folder / "mine";
        c.prepare(path);
        auto made = make_private_folder(path);
        if (c.error.empty()) {
            ASSERT_TRUE(made) << made.error();
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            // Masking with 07777 keeps the setuid, setgid and sticky bits, so any of them would
            // also fail this check.
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_EQ(info.st_uid, ::geteuid());
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), "\"" + path.string() + "\"" + c.error);
        }
    }

    ScratchFolder folder;
    // Parents are not made: a missing parent fails at creation with the OS error.
    auto refused = make_private_folder(folder / "missing" / "mine");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "could not create \"" + (folder / "missing" / "mine").string() +
                                   "\": No such file or directory (os error 2)");
}

} // namespace
} // namespace tovan

namespace tovan {
namespace {

namespace fs = std::filesystem;

TEST(UnnamedFile, LeavesNothingInItsFolderAndIsThisUsersAlone)
{
    ScratchFolder folder;
    Result<Fd> file = create_unnamed_file(folder.path());
    ASSERT_TRUE(file) << file.error();
    // The file shows in no listing of its folder, yet exactly its descriptor points into that
    // folder; after reset, none does.
    EXPECT_TRUE(fs::is_empty(folder.path()));
    EXPECT_EQ(descriptors_into(folder.path()), std::vector<int>{file->get()});
    EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
    // pwrite and pread at offset 0 avoid depending on the descriptor's position.
    ASSERT_EQ(::pwrite(file->get(), "package", 7, 0), 7);
    char back[7] = {};
    ASSERT_EQ(::pread(file->get(), back, sizeof back, 0), 7);
    EXPECT_EQ(std::string(back, sizeof back), "package");
    // The label starts every error the check reports, as the next test's expected messages show.
    EXPECT_TRUE(check_unnamed_file(*file, 7, "The file").ok());
    file->reset();
    EXPECT_TRUE(descriptors_into(folder.path()).empty());

    Result<Fd> nowhere = create_unnamed_file(folder / "missing");
    ASSERT_FALSE(nowhere);
    EXPECT_NE(nowhere.error().find("could not create a file in"), std::string::npos) << nowhere.error();
}

TEST(UnnamedFile, TheCheckRefusesWhatChangedSinceItWasMade)
{
    struct Case {
        const char* name;
        std::function<void(const Fd&, const fs::path&)> change;
        bool needs_root;
        std::string error;
    } cases[] = {
        {"as made", [](const Fd&, const fs::path&) {}, false, ""},
        {"grown", [](const Fd& f, const fs::path&) { ASSERT_EQ(::ftruncate(f.get(), 8), 0); }, false,
         "The file holds 8 bytes, not 7"},
        {"cut", [](const Fd& f, const fs::path&) { ASSERT_EQ(::ftruncate(f.get(), 6), 0); }, false,
         "The file holds 6 bytes, not 7"},
        {"readable by others", [](const Fd& f, const fs::path&) { ASSERT_EQ(::fchmod(f.get(), 0604), 0); }, false,
         "The file has permission bits for group or others (mode 0604)"},
        {"given a name",
         [](const Fd& f, const fs::path& folder) {
             std::string self = "/proc/self/fd/" + std::to_string(f.get());
             // Linking the descriptor's /proc/self/fd entry with AT_SYMLINK_FOLLOW gives the
             // unnamed file a name in the folder, which the check must notice.
             ASSERT_EQ(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (folder / "named").c_str(), AT_SYMLINK_FOLLOW), 0);
         },
         false, "The file was given a name in a folder"},
        {"another user's", [](const Fd& f, const fs::path&) { ASSERT_EQ(::fchown(f.get(), 65534, 65534), 0); }, true,
         "The file is owned by uid 65534, not " + std::to_string(::geteuid())},
    };
    // Each case writes the same 7 bytes, makes one change, then checks against an expected size of
    // 7.
    for (const Case& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        Result<Fd> file = create_unnamed_file(folder.path());
        ASSERT_TRUE(file) << file.error();
        ASSERT_EQ(::pwrite(file->get(), "package", 7, 0), 7);
        c.change(*file, folder.path());
        Status checked = check_unnamed_file(*file, 7, "The file");
        if (c.error.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error();
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

} // namespace
} // namespace tovan
