// The real program's own files, run as a user whose umask lets the group write (002), from a
// working folder with a relative TMPDIR: what it writes is the user's alone, the choices it
// saved are the ones the next start takes, and a second start from another folder still finds
// the first.

#include "../framework/gtk/gtk_test_support.h"
#include "base/file.h"
#include "shell_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto start_limit = 90s;
constexpr auto command_limit = 20s;

int mode_of(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

class OwnFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOVAN_REQUIRE_DISPLAY();
        // Runs the program with the umask 002 from the working folder it is given.
        wrapper = session.folder() / "in-folder";
        std::string script =
            "#!/bin/sh\numask 002\ncd \"$1\" || exit 97\nshift\nexec '" + std::string(TOVAN_PROGRAM) + "' \"$@\"\n";
        ASSERT_TRUE(replace_file(wrapper, script));
        fs::permissions(wrapper, fs::perms::owner_all);
        for (const char* place : {"a", "b"}) fs::create_directories(session.folder() / place / "reltmp");
    }

    void TearDown() override
    {
        for (std::optional<Process>* process : {&first, &second}) {
            if (*process) kill_and_reap(**process);
        }
        for (pid_t pid : studio_processes(session.port())) ::kill(pid, SIGKILL);
    }

    Result<Process> start_in(const char* place, std::vector<std::string> arguments = {})
    {
        arguments.insert(arguments.begin(), (session.folder() / place).string());
        std::vector<EnvironmentChange> extra = {EnvironmentChange::set("TMPDIR", "reltmp")};
        // A shortcut is saved only once it is registered, which a Wayland desktop without a
        // GlobalShortcuts portal refuses: there the shell runs on XWayland, where the X11 grab
        // works, for these files do not depend on the display.
        if (on_wayland()) extra.push_back(EnvironmentChange::set("GDK_BACKEND", "x11"));
        return session.start_program(wrapper, arguments, extra);
    }

    void start_first()
    {
        Result<Process> started = start_in("a");
        ASSERT_TRUE(started) << started.error();
        first.emplace(std::move(started).value());
        Status ready = wait_for_page(session.port(), "/", start_limit);
        ASSERT_TRUE(ready) << ready.error() << "\n" << session.output();
    }

    void quit_first()
    {
        ASSERT_TRUE(first->kill(SIGTERM));
        std::optional<ExitStatus> ended = wait_for_exit(*first, 40s);
        ASSERT_TRUE(ended && ended->success()) << session.output();
        first.reset();
        ASSERT_TRUE(wait_for([&] { return studio_processes(session.port()).empty(); }, 10s)) << session.output();
    }

    nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object())
    {
        Result<nlohmann::json> outcome = invoke_command(session.port(), "/", command, args, command_limit);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error()) << "\n" << session.output();
        return outcome ? *outcome : nlohmann::json::object();
    }

    ShellSession session;
    fs::path wrapper;
    std::optional<Process> first;
    std::optional<Process> second;
};

TEST_F(OwnFiles, UnderTheUmask002TheFilesArePrivateAndTheChoicesSurviveARestart)
{
    start_first();
    nlohmann::json set = invoke("tovan_shortcut_set", {{"shortcut", "ctrl+alt+p"}});
    EXPECT_EQ(set["value"]["shortcut"], "Ctrl+Alt+KeyP") << set.dump();
    nlohmann::json confirm = invoke("tovan_confirm_set", {{"enabled", true}});
    EXPECT_EQ(confirm["value"]["enabled"], true) << confirm.dump();

    const fs::path data = session.folder() / "xdg-data" / "app.tovan.desktop";
    const fs::path logs = session.folder() / "xdg-state" / "app.tovan.desktop";
    struct {
        fs::path path;
        int mode;
    } written[] = {
        {data, 0700}, {data / "panel-shortcut.json", 0600}, {data / "decision-confirm-on", 0600},
        {logs, 0700}, {logs / "studio.log", 0600},
    };
    for (const auto& w : written) EXPECT_EQ(mode_of(w.path), w.mode) << w.path;

    // A relative TMPDIR is passed over, so a start from another folder hands over to the first.
    Result<Process> handing = start_in("b", {"--tovan-action=decisions"});
    ASSERT_TRUE(handing) << handing.error();
    second.emplace(std::move(handing).value());
    std::optional<ExitStatus> handed = wait_for_exit(*second, 30s);
    ASSERT_TRUE(handed && handed->success()) << session.output();
    second.reset();
    for (const char* place : {"a", "b"}) EXPECT_TRUE(fs::is_empty(session.folder() / place / "reltmp")) << place;

    quit_first();
    start_first();
    nlohmann::json shortcut = invoke("tovan_shortcut_state");
    EXPECT_EQ(shortcut["value"],
              (nlohmann::json{{"shortcut", "Ctrl+Alt+KeyP"}, {"label", "\u2303\u2325P"}, {"registered", true}}))
        << shortcut.dump() << "\n"
        << session.output();
    nlohmann::json state = invoke("tovan_confirm_state");
    EXPECT_EQ(state["value"]["enabled"], true) << state.dump();
    EXPECT_EQ(session.output().find("is not used"), std::string::npos) << session.output();
}

} // namespace
} // namespace tovan::e2e
