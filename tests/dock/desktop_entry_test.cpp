// The desktop entry and the installation, checked by the desktop's own validator.

#include "dock/desktop_entry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "../sidecar/test_support.h"
#include "base/file.h"
#include "base/process.h"
#include "dock/tray_icon.h"
#include "platform/login_item.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Result of run_tool. status is empty when the tool could not be started, its wait failed, or it
// was killed at the limit, and output then holds the reason.
struct ToolRun {
    std::optional<ExitStatus> status;
    std::string output;
};

// Runs a tool to its end, or kills it after `limit`.
ToolRun run_tool(const std::string& program, std::vector<std::string> arguments, const fs::path& scratch,
                 std::chrono::seconds limit = 60s)
{
    // Every run writes its output to the same tool.log in scratch, and the file is read back only
    // after the tool has ended.
    fs::path log = scratch / "tool.log";
    Result<Fd> output = open_for_writing(log);
    if (!output) return {std::nullopt, output.error()};
    ProcessOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.output = &*output;
    Result<Process> started = Process::spawn(options);
    if (!started) return {std::nullopt, started.error()};
    Result<std::optional<ExitStatus>> ended = started->wait_until(std::chrono::steady_clock::now() + limit);
    // Covers both a failed wait and a timeout (an empty optional). The process is killed and
    // waited on for up to 5 s more, so it does not outlive the test.
    if (!ended || !*ended) {
        (void)started->kill(SIGKILL);
        (void)started->wait_until(std::chrono::steady_clock::now() + 5s);
        return {std::nullopt, program + " did not end in time"};
    }
    Result<std::string> text = read_file(log);
    // A log that cannot be read gives empty output rather than failing the run.
    return {**ended, text ? *text : ""};
}

// desktop-file-validate's verdict; empty when the file is valid without a remark.
std::string validate(const fs::path& file, const fs::path& scratch)
{
    ToolRun run = run_tool("desktop-file-validate", {file.string()}, scratch);
    if (!run.status) return run.output;
    // A non-zero exit is prefixed with the status, so a failure can never look like the empty,
    // valid result. Remarks printed with a zero exit still come back as non-empty text, which the
    // tests also treat as a failure.
    if (!run.status->success()) return "exit " + run.status->to_string() + ": " + run.output;
    return run.output;
}

// Returns, in order, every line beginning with prefix. A last line without a trailing newline is
// still examined.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix)
{
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.starts_with(prefix)) found.push_back(line);
        at = end + 1;
    }
    return found;
}

TEST(DesktopEntry, ValidatesAndStartsTheProgramWithEachAction)
{
    struct {
        std::string program;
        std::string exec;
    } cases[] = {
        {"/usr/local/bin/tovan", "/usr/local/bin/tovan"},
        {"/opt/Tovan Apps/bin/tovan", "\"/opt/Tovan Apps/bin/tovan\""},
        {"/home/a$b/100%/it's \"x\"\\y/tovan", "\"/home/a\\\\$b/100%%/it's \\\\\"x\\\\\"\\\\\\\\y/tovan\""},
    };
    tovan::testing::TempFolder scratch;
    for (const auto& c : cases) {
        std::string text = desktop_entry_content(c.program);
        fs::path file = scratch.path() / desktop_entry_file_name();
        ASSERT_TRUE(replace_file(file, text));
        EXPECT_EQ(validate(file, scratch.path()), "") << c.program;
        EXPECT_EQ(lines_starting(text, "Exec="),
                  (std::vector<std::string>{"Exec=" + c.exec, "Exec=" + c.exec + " --tovan-action=new-thread",
                                            "Exec=" + c.exec + " --tovan-action=quick",
                                            "Exec=" + c.exec + " --tovan-action=decisions"}))
            << c.program;
        EXPECT_EQ(lines_starting(text, "Name="),
                  (std::vector<std::string>{"Name=Tovan", "Name=New thread", "Name=Tovan it\u2026", "Name=Decisions"}));
        EXPECT_EQ(lines_starting(text, "Icon="), std::vector<std::string>{"Icon=app.tovan.desktop"});
        EXPECT_EQ(lines_starting(text, "StartupWMClass="),
                  std::vector<std::string>{"StartupWMClass=app.tovan.desktop"});
    }
    EXPECT_EQ(desktop_entry_file_name(), "app.tovan.desktop.desktop");
}

TEST(DesktopEntry, TheAutostartEntryValidatesToo)
{
    tovan::testing::TempFolder scratch;
    // Autostart entries, both for a plain path and for one with spaces, an apostrophe and $, must
    // pass the validator with no remarks.
    for (std::string program : {"/usr/bin/tovan", "/opt/My Apps/it's $HOME/tovan"}) {
        fs::path file = scratch.path() / "app.tovan.desktop.login.desktop";
        ASSERT_TRUE(replace_file(file, autostart_content("Tovan", program)));
        EXPECT_EQ(validate(file, scratch.path()), "") << program;
    }
}

// PNG: the signature, then IHDR with the width and height as big-endian 32-bit numbers.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& file)
{
    Result<std::string> bytes = read_file(file);
    // Needs at least 24 bytes: an 8-byte signature, the 4-byte chunk length, the "IHDR" type at
    // offset 12, then the width at 16 and the height at 20. Only the "PNG" letters of the
    // signature are compared.
    if (!bytes || bytes->size() < 24 || bytes->compare(1, 3, "PNG") != 0 || bytes->compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    auto number = [&](std::size_t at) {
        std::uint32_t value = 0;
        // Reads four bytes big-endian; the unsigned char cast keeps bytes above 127 from
        // sign-extending into the value.
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>((*bytes)[at + i]);
        return value;
    };
    return std::pair{number(16), number(20)};
}

// The application lives in a folder of its own, <prefix>/lib/tovan, with the list of what the
// installation put there; <prefix>/bin/tovan leads to its program, and the desktop's files lie
// where the desktop looks for them.
TEST(Installation, PutsTheProgramItsEntryAndItsIconsInPlace)
{
    tovan::testing::TempFolder scratch;
    fs::path prefix = scratch.path() / "Tovan install";
    // Installs the real build tree into a prefix whose name has a space, allowing 120 s.
    ToolRun install =
        run_tool("cmake", {"--install", TOVAN_BUILD_DIR, "--prefix", prefix.string()}, scratch.path(), 120s);
    ASSERT_TRUE(install.status && install.status->success()) << install.output;

    fs::path program = prefix / "bin" / "tovan";
    struct stat info {};
    // stat follows the symlink, so the mode checked is that of the program it leads to, while
    // read_symlink checks the link's relative target.
    ASSERT_EQ(::stat(program.c_str(), &info), 0) << install.output;
    EXPECT_TRUE(S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR));
    EXPECT_EQ(fs::read_symlink(program), fs::path("../lib/tovan/bin/tovan"));
    // The file list records paths relative to lib/tovan, one per line, with the marker file itself
    // included.
    EXPECT_EQ(read_file(prefix / "lib" / "tovan" / ".tovan-files").value_or(""), ".tovan-folder\nbin/tovan\n");
    ASSERT_EQ(::stat((prefix / "lib" / "tovan" / ".tovan-files").c_str(), &info), 0);
    // Masking with 07777 keeps the permission and special bits only; the list must be exactly
    // 0644.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_TRUE(path_is_regular_file(prefix / "lib" / "tovan" / ".tovan-folder"));
    EXPECT_FALSE(path_exists(prefix / ".tovan-folder"));
    EXPECT_TRUE(path_is_regular_file(prefix / "share" / "polkit-1" / "actions" / "app.tovan.desktop.policy"));

    fs::path entry = prefix / "share" / "applications" / "app.tovan.desktop.desktop";
    EXPECT_EQ(validate(entry, scratch.path()), "");
    Result<std::string> text = read_file(entry);
    ASSERT_TRUE(text) << text.error();
    // The installed entry must match what desktop_entry_content makes for the bin link's path, not
    // for the program under lib.
    EXPECT_EQ(*text, desktop_entry_content(program.string()));

    // One icon per APP_ICON_SIZES entry, under hicolor/<n>x<n>/apps, whose PNG header must give
    // exactly n by n.
    for (std::uint32_t size : APP_ICON_SIZES) {
        std::string side = std::to_string(size) + "x" + std::to_string(size);
        fs::path icon = prefix / "share" / "icons" / "hicolor" / side / "apps" / "app.tovan.desktop.png";
        EXPECT_EQ(png_size(icon), (std::pair{size, size})) << icon;
    }
}

// A packager's staged installation (DESTDIR) lists the same files and links the same way.
TEST(Installation, AStagedInstallationListsItsFilesRelativeToTheFolder)
{
    tovan::testing::TempFolder scratch;
    fs::path stage = scratch.path() / "stage";
    // env puts DESTDIR into cmake's environment. Files land under stage/usr/local, yet the entry
    // names /usr/local/bin/tovan and the link stays relative.
    ToolRun install =
        run_tool("env", {"DESTDIR=" + stage.string(), "cmake", "--install", TOVAN_BUILD_DIR, "--prefix", "/usr/local"},
                 scratch.path(), 120s);
    ASSERT_TRUE(install.status && install.status->success()) << install.output;
    fs::path prefix = stage / "usr" / "local";
    EXPECT_EQ(read_file(prefix / "lib" / "tovan" / ".tovan-files").value_or(""), ".tovan-folder\nbin/tovan\n");
    EXPECT_EQ(fs::read_symlink(prefix / "bin" / "tovan"), fs::path("../lib/tovan/bin/tovan"));
    Result<std::string> entry = read_file(prefix / "share" / "applications" / "app.tovan.desktop.desktop");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(*entry, desktop_entry_content("/usr/local/bin/tovan"));
}

} // namespace
} // namespace tovan
