// The login item's two writers on real files: the launchd property list and the XDG autostart
// entry, each switched on and off, with the program's own marker as the only proof of ownership.

#include "platform/login_item.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "../base/write_faults.h"
#include "base/file.h"
#include "base/process.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The owner passed to every enabled and toggle call. Its identifier is the stem of both entry
// names, and its name is the Name key of the desktop entry.
const LoginItemOwner owner{"app.tovan.test", "Tovan"};
// A program path with a space, an ampersand and two double quotes, so the switch-on test sees the
// XML escaping of the plist and the quoting of the desktop entry's Exec key at once.
constexpr const char* program = "/opt/Tovan & Co/bin/\"tovan\"";

// Owns a fresh folder under /var/tmp for one test and removes it with everything in it when
// destroyed; mkdtemp makes the name unique by filling in the XXXXXX.
class Scratch {
public:
    Scratch()
    {
        std::string pattern = "/var/tmp/tovan-login-XXXXXX";
        // mkdtemp writes the chosen name into the pattern's own buffer, so the pattern must be a
        // writable string. On failure the test is marked failed, but construction goes on with the
        // unreplaced pattern as the path.
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no scratch folder";
        m_path = pattern;
    }
    ~Scratch()
    {
        // Tests leave these two folders without write permission, so owner_all is restored first
        // or remove_all could not delete what is inside them; the error codes keep a missing
        // folder from throwing in a destructor.
        std::error_code ignored;
        fs::permissions(m_path / "config" / "autostart", fs::perms::owner_all, ignored);
        fs::permissions(m_path / "Library" / "LaunchAgents", fs::perms::owner_all, ignored);
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Pairs a login item kind with a label for failure messages; kinds lists both writers, so each
// test loop runs once for the launch agent and once for autostart.
struct Kind {
    LoginItemKind kind;
    const char* name;
};
constexpr Kind kinds[] = {{LoginItemKind::LaunchAgent, "launch agent"}, {LoginItemKind::Autostart, "autostart"}};

// Every item and every expected path is worked out from a fixed host whose HOME is the scratch
// folder and whose XDG_CONFIG_HOME is its config subfolder. The launch agent therefore lands under
// scratch/Library/LaunchAgents and the autostart entry under scratch/config/autostart, which is
// why Scratch unlocks those two folders.
class LoginItemFile : public ::testing::Test {
protected:
    std::map<std::string, std::string> variables()
    {
        return {{"HOME", scratch.path().string()}, {"XDG_CONFIG_HOME", (scratch.path() / "config").string()}};
    }

    // Builds an item of the given kind from the fixture's variables. The program path it will
    // write can be swapped, and extra variables such as TMPDIR or APPIMAGE can be added.
    std::shared_ptr<LoginItem> item(LoginItemKind kind, std::string path = program,
                                    std::map<std::string, std::string> extra = {})
    {
        std::map<std::string, std::string> all = variables();
        // Assignment lets an extra entry override a base variable of the same name rather than be
        // ignored.
        for (auto& [name, value] : extra) all[name] = value;
        LoginItemInputs inputs;
        inputs.host = HostContext::fixed(all, std::nullopt);
        // The program path comes from a callback that always answers the given text, so the item
        // never looks at the running test binary.
        inputs.program_path = [path]() -> Result<std::string> { return path; };
        return make_login_item(kind, std::move(inputs));
    }

    // The expected location, computed separately from the item under test with the same variables.
    // The dereference relies on login_item_path finding a home, which the fixture's HOME gives it.
    fs::path file(LoginItemKind kind)
    {
        return *login_item_path(kind, HostContext::fixed(variables(), std::nullopt), owner.identifier);
    }

    Scratch scratch;
};

TEST_F(LoginItemFile, PathsFollowTheHomeAndConfigurationFolders)
{
    // The launch agent needs HOME. Autostart takes an absolute XDG_CONFIG_HOME, falls back to
    // HOME/.config when XDG_CONFIG_HOME is relative ("cfg"), works from XDG_CONFIG_HOME alone, and
    // gives no path when HOME is empty and XDG_CONFIG_HOME is absent.
    struct {
        std::map<std::string, std::string> variables;
        LoginItemKind kind;
        std::optional<fs::path> expected;
    } cases[] = {
        {{{"HOME", "/home/a"}}, LoginItemKind::LaunchAgent, "/home/a/Library/LaunchAgents/app.tovan.test.login.plist"},
        {{}, LoginItemKind::LaunchAgent, std::nullopt},
        {{{"HOME", "/home/a"}}, LoginItemKind::Autostart, "/home/a/.config/autostart/app.tovan.test.login.desktop"},
        {{{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/cfg"}},
         LoginItemKind::Autostart,
         "/cfg/autostart/app.tovan.test.login.desktop"},
        {{{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "cfg"}},
         LoginItemKind::Autostart,
         "/home/a/.config/autostart/app.tovan.test.login.desktop"},
        {{{"XDG_CONFIG_HOME", "/cfg"}}, LoginItemKind::Autostart, "/cfg/autostart/app.tovan.test.login.desktop"},
        {{{"HOME", ""}}, LoginItemKind::Autostart, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(login_item_path(c.kind, HostContext::fixed(c.variables, std::nullopt), "app.tovan.test"), c.expected);
}

// toggle flips the state: the first call writes the entry and the second removes the file. enabled
// follows the file, so it reads off before, on between and off after.
TEST_F(LoginItemFile, SwitchesOnWithEscapedContentAndOffAgain)
{
    // The label is the identifier with ".login" appended. The path's ampersand and quotes become
    // &amp; and &quot;, and the program is started with --started-at-login.
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n  <key>Label</key>\n  <string>app.tovan.test.login</string>\n"
        "  <key>ProgramArguments</key>\n  <array>\n    <string>/opt/Tovan &amp; Co/bin/&quot;tovan&quot;</string>\n"
        "    <string>--started-at-login</string>\n  </array>\n  <key>RunAtLoad</key>\n  <true/>\n</dict>\n</plist>\n";
    // The Exec path sits in double quotes. After the C++ escapes, each inner quote appears in the
    // file as two backslashes and a quote, while the ampersand is left as it is.
    const std::string desktop = "[Desktop Entry]\nType=Application\nName=Tovan\n"
                                "Exec=\"/opt/Tovan & Co/bin/\\\\\"tovan\\\\\"\" --started-at-login\nTerminal=false\n";
    for (const Kind& kind : kinds) {
        auto login = item(kind.kind);
        EXPECT_FALSE(login->enabled(owner)) << kind.name;
        ASSERT_TRUE(login->toggle(owner)) << kind.name;
        EXPECT_TRUE(login->enabled(owner)) << kind.name;
        Result<std::string> written = read_file(file(kind.kind));
        ASSERT_TRUE(written) << kind.name;
        EXPECT_EQ(*written, kind.kind == LoginItemKind::LaunchAgent ? plist : desktop) << kind.name;
        Status off = login->toggle(owner);
        // error() is only read when the switch-off failed, because the conditional picks the empty
        // text otherwise.
        EXPECT_TRUE(off) << kind.name << ": " << (off ? "" : off.error());
        EXPECT_FALSE(login->enabled(owner)) << kind.name;
        EXPECT_FALSE(fs::exists(file(kind.kind))) << kind.name;
    }
    // All five XML special characters are replaced. An entity already in the text is escaped again
    // ("&amp;" becomes "&amp;amp;"), so text must pass through xml_escape exactly once.
    EXPECT_EQ(xml_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;");
}

// The entry decides what runs at login, so nobody else may write it, whatever the umask.
TEST_F(LoginItemFile, TheEntryIsTheUsersAloneUnderAnyUmask)
{
    // The umask is set only around the switch-on call by the ScopedUmask scope. The entry must
    // come out 0600 whether the umask would let group members write (002) or only read (022).
    for (mode_t mask : {mode_t{002}, mode_t{022}}) {
        for (const Kind& kind : kinds) {
            auto login = item(kind.kind);
            {
                ScopedUmask umask(mask);
                ASSERT_TRUE(login->toggle(owner)) << kind.name;
            }
            EXPECT_EQ(mode_of(file(kind.kind)), 0600) << kind.name << " " << mask;
            EXPECT_TRUE(login->enabled(owner)) << kind.name;
            // Switching off ends each round with no file, so the next round starts from off again.
            ASSERT_TRUE(login->toggle(owner)) << kind.name;
        }
    }
}

TEST_F(LoginItemFile, SomeoneElsesEntryIsLeftAloneBothWays)
{
    // A file at the entry's path is reported as on whatever it holds, so toggle goes for switching
    // off. It must then refuse to delete the file and leave its bytes unchanged.
    for (const Kind& kind : kinds) {
        fs::create_directories(file(kind.kind).parent_path());
        // A file without the marker is off limits; so is one that claims the marker but belongs
        // to another kind of file.
        for (std::string content : {std::string("[Desktop Entry]\nExec=/usr/bin/other\n"), std::string()}) {
            ASSERT_TRUE(replace_file(file(kind.kind), content));
            auto login = item(kind.kind);
            ASSERT_TRUE(login->enabled(owner));
            Status off = login->toggle(owner);
            ASSERT_FALSE(off) << kind.name;
            EXPECT_EQ(off.error(), "the login entry isn't one Tovan wrote, so it was left alone");
            EXPECT_EQ(read_file(file(kind.kind)).value(), content) << kind.name;
        }
        fs::remove(file(kind.kind));
        // A folder in the entry's place gets the same refusal as a foreign file, and the folder
        // stays until the test removes it.
        fs::create_directory(file(kind.kind));
        Status on = item(kind.kind)->toggle(owner);
        ASSERT_FALSE(on) << kind.name;
        EXPECT_EQ(on.error(), "the login entry isn't one Tovan wrote, so it was left alone") << "a folder is not ours";
        fs::remove(file(kind.kind));
    }
}

TEST_F(LoginItemFile, LinksAreRefusedBothWays)
{
    // A symbolic link in the entry's place is refused both ways: while its target exists and
    // carries the marker text, and after the target is gone. Neither the target nor the link is
    // changed.
    for (const Kind& kind : kinds) {
        fs::path target = scratch.path() / "target";
        fs::create_directories(file(kind.kind).parent_path());
        // Pointing at a file with the marker (on) and at nothing (off).
        ASSERT_TRUE(replace_file(target, "x --started-at-login\n"));
        fs::create_symlink(target, file(kind.kind));
        // The first pass runs with the target present. Its fs::remove leaves the link dangling for
        // the second pass, where the target must stay absent.
        for (bool target_exists : {true, false}) {
            Status switched = item(kind.kind)->toggle(owner);
            ASSERT_FALSE(switched) << kind.name;
            // The message names the link's own path, not the target's.
            EXPECT_EQ(switched.error(), file(kind.kind).string() + " is a link; links are never followed.");
            EXPECT_EQ(fs::exists(target), target_exists) << kind.name;
            if (target_exists) {
                EXPECT_EQ(read_file(target).value(), "x --started-at-login\n");
            }
            fs::remove(target);
        }
        EXPECT_TRUE(fs::is_symlink(file(kind.kind)));
        fs::remove(file(kind.kind));
    }
}

TEST_F(LoginItemFile, ProgramsThatCannotStartAtLoginAreRefused)
{
    // Switching on must fail with the given reason and write nothing, for either kind. A path
    // under /tmp, a .mount_ folder, a path under TMPDIR and an APPIMAGE under /tmp count as
    // temporary. An AppTranslocation folder gets its own message. A newline, DEL and a UTF-8
    // encoded C1 control count as control characters, and a lone 0xFF byte is not valid UTF-8.
    struct {
        std::string path;
        std::map<std::string, std::string> extra;
        std::string reason;
    } cases[] = {
        {"/tmp/tovan/bin/tovan", {}, "Tovan is running from a temporary place"},
        {"/home/a/.mount_Tovan1x/usr/bin/tovan", {}, "Tovan is running from a temporary place"},
        {"/run/user/7/t/tovan", {{"TMPDIR", "/run/user/7/t"}}, "Tovan is running from a temporary place"},
        {"/opt/tovan", {{"APPIMAGE", "/tmp/Tovan.AppImage"}}, "Tovan is running from a temporary place"},
        {"/private/var/folders/x/AppTranslocation/1/Tovan", {}, "move Tovan to Applications first"},
        {"/opt/to\nvan", {}, "the program's path has a control character"},
        {"/opt/to\x7fvan", {}, "the program's path has a control character"},
        {"/opt/to\xc2\x85van", {}, "the program's path has a control character"},
        {"/opt/to\xffvan", {}, "the program's path isn't plain text"},
    };
    for (const auto& c : cases) {
        for (const Kind& kind : kinds) {
            Status on = item(kind.kind, c.path, c.extra)->toggle(owner);
            ASSERT_FALSE(on) << c.path;
            EXPECT_EQ(on.error(), c.reason) << c.path;
            EXPECT_FALSE(fs::exists(file(kind.kind))) << c.path;
        }
    }
    // The AppImage is what starts at login, when it lies somewhere lasting; a TMPDIR that only
    // shares a prefix is no temporary place.
    auto appimage = item(LoginItemKind::LaunchAgent, "/tmp/.mount_x/tovan", {{"APPIMAGE", "/opt/Tovan.AppImage"}});
    // With APPIMAGE set to a lasting place, the plist runs the AppImage rather than the path the
    // program runs from under /tmp.
    ASSERT_TRUE(appimage->toggle(owner));
    EXPECT_NE(read_file(file(LoginItemKind::LaunchAgent)).value().find("<string>/opt/Tovan.AppImage</string>"),
              std::string::npos);
    // "/run/user/70" only shares the text prefix of TMPDIR "/run/user/7", so it is accepted. This
    // entry and the launch agent above stay on for the loop below.
    EXPECT_TRUE(item(LoginItemKind::Autostart, "/run/user/70/tovan", {{"TMPDIR", "/run/user/7"}})->toggle(owner));
    // Switching off works from a temporary place.
    for (const Kind& kind : kinds) {
        // Each of these toggles finds an entry written above and removes it, although "/tmp/tovan"
        // would be refused for switching on.
        EXPECT_TRUE(item(kind.kind, "/tmp/tovan")->toggle(owner)) << kind.name;
        EXPECT_FALSE(fs::exists(file(kind.kind))) << kind.name;
    }
}

// With an empty environment there is neither HOME nor XDG_CONFIG_HOME, so no path exists. enabled
// answers false, and toggle reports "no home folder" instead of writing anywhere.
TEST_F(LoginItemFile, WithoutAHomeFolderThereIsNoItem)
{
    LoginItemInputs inputs;
    inputs.host = HostContext::fixed({}, std::nullopt);
    inputs.program_path = [] { return Result<std::string>(std::string("/usr/bin/tovan")); };
    auto login = make_login_item(LoginItemKind::Autostart, std::move(inputs));
    EXPECT_FALSE(login->enabled(owner));
    Status on = login->toggle(owner);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error(), "no home folder");
}

// Runs `body` in a child process as an unprivileged user, so that folder permissions bind it
// even when the tests run as root; answers the child's text.
std::string as_other_user(const fs::path& owned_folder, const std::function<std::string()>& body)
{
    // Used as both the user and the group id, for the files handed over and for the child.
    constexpr uid_t nobody = 65534;
    // Only as root is the scratch tree handed to that id, so the child owns it and the owner
    // permission bits are what bind it. lchown changes links themselves rather than their targets.
    if (::geteuid() == 0) {
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(owned_folder, ignored))
            (void)::lchown(entry.path().c_str(), nobody, nobody);
        (void)::lchown(owned_folder.c_str(), nobody, nobody);
    }
    int pipe_ends[2];
    // O_CLOEXEC keeps both pipe ends out of any program the child's body may start.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        // Supplementary groups go first, then the group, then the user; once setuid drops root the
        // group could no longer be changed. Exit code 3 marks a failed drop, and the parent then
        // reads empty text.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
            ::_exit(3);
        std::string text = body();
        // _exit then skips the atexit handlers and stream flushes the child inherited from the
        // test process.
        ssize_t ignored = ::write(pipe_ends[1], text.data(), text.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    char buffer[512];
    // Reads until the child's end of the pipe closes (read answers 0) or 20 seconds pass. The 100
    // ms poll timeout lets the loop check the deadline while no data comes. End of file can only
    // arrive because the parent closed its own write end first.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{pipe_ends[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    // Reaps without blocking until the same deadline. A child still running then is killed and
    // reaped, so it leaves no zombie, and the fixed answer will not contain the text callers look
    // for.
    while (child > 0 && ::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return "the child did not end";
        }
        ::poll(nullptr, 0, 10);
    }
    return text;
}

// The entry's folder is made read-and-execute for its owner, and the switch-on runs as another
// user when the tests run as root, so creating the file fails. The outcome must carry the system's
// "Permission denied" text and still read off afterwards.
TEST_F(LoginItemFile, AReadOnlyFolderIsReportedNotPretended)
{
    for (const Kind& kind : kinds) {
        fs::path folder = file(kind.kind).parent_path();
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        auto login = item(kind.kind);
        // The lambda runs in the forked child, so toggle and enabled act on the child's copy of
        // the item; the parent's item is left as it was.
        std::string outcome = as_other_user(scratch.path(), [&] {
            Status on = login->toggle(owner);
            return (on ? std::string("switched on") : on.error()) + (login->enabled(owner) ? " (on)" : " (off)");
        });
        EXPECT_NE(outcome.find("Permission denied"), std::string::npos) << kind.name << ": " << outcome;
        EXPECT_TRUE(outcome.ends_with(" (off)")) << kind.name << ": " << outcome;
        // Write permission comes back so the next kind and Scratch's cleanup can work in the
        // folder.
        fs::permissions(folder, fs::perms::owner_all);
    }
}

// A program whose file was replaced or removed while it ran names the installed file, not the
// text the system adds to the running one's path.
TEST(InstalledProgramPath, TheInstalledFileStandsInForOneReplacedWhileRunning)
{
    // is_program answers from a fixed set. A plain program path passes, and a trailing "
    // (deleted)" is dropped when what remains is a program. A path whose whole text, suffix
    // included, is a program is taken whole. Only one suffix is ever dropped, so "/srv/tovan
    // (deleted) (deleted)" leaves "/srv/tovan (deleted)", which is no program, and fails.
    const std::set<std::string> programs = {"/srv/tovan", "/opt/odd (deleted)", "/usr/bin/tovan"};
    auto is_program = [&](const std::string& path) { return programs.contains(path); };
    struct {
        const char* reported;
        std::optional<std::string> installed;
    } cases[] = {
        {"/usr/bin/tovan", "/usr/bin/tovan"},
        {"/srv/tovan (deleted)", "/srv/tovan"},
        // A file really named so is taken as it is.
        {"/opt/odd (deleted)", "/opt/odd (deleted)"},
        {"/gone/tovan (deleted)", std::nullopt},
        {"/srv/tovan (deleted) (deleted)", std::nullopt},
    };
    for (const auto& c : cases) {
        Result<std::string> installed = installed_program_path(c.reported, is_program);
        if (c.installed) {
            ASSERT_TRUE(installed) << c.reported << ": " << installed.error();
            EXPECT_EQ(*installed, *c.installed);
        } else {
            ASSERT_FALSE(installed) << c.reported;
            std::string path(c.reported);
            // The expected message names the reported path with exactly one " (deleted)" removed,
            // for example "/gone/tovan".
            path.resize(path.size() - std::string_view(" (deleted)").size());
            EXPECT_EQ(installed.error(),
                      "the program's file " + path + " was removed while Tovan ran, and no program stands there now");
        }
    }
}

// The same with the text the system itself reports for a running program whose file was replaced.
TEST(InstalledProgramPath, ReadsTheSystemsOwnReportOfAReplacedProgram)
{
    // A copy of sleep runs from the scratch folder for 30 seconds while a new file is renamed over
    // it. The kernel's /proc/<pid>/exe link then reads as the old path plus " (deleted)".
    Scratch scratch;
    const fs::path installed = scratch.path() / "tovan";
    fs::copy_file("/bin/sleep", installed);
    ProcessOptions options;
    options.program = installed.string();
    options.arguments = {"30"};
    Result<Process> running = Process::spawn(options);
    ASSERT_TRUE(running) << running.error();
    // A package upgrade writes the new file beside the old one and renames it into place.
    fs::copy_file("/bin/sleep", scratch.path() / "tovan.new");
    fs::rename(scratch.path() / "tovan.new", installed);
    std::error_code error;
    // The link is read while the process still exists. The error is only asserted after the
    // process is killed and reaped, so a failing assert cannot leave it running.
    std::string reported = fs::read_symlink("/proc/" + std::to_string(running->pid()) + "/exe", error).string();
    (void)running->kill(SIGKILL);
    (void)running->wait();
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(reported, installed.string() + " (deleted)");

    // A program here is a regular file the test may execute, checked on the real file system.
    auto is_program = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    // The renamed file now occupies the old path, so the reported text resolves to it.
    EXPECT_EQ(installed_program_path(reported, is_program).value_or("(refused)"), installed.string());
    fs::remove(installed);
    // Once the file is removed nothing stands at the path, and the call fails.
    EXPECT_FALSE(installed_program_path(reported, is_program));
}

} // namespace
} // namespace tovan
