// The menu-bar item of the real program in an X11 system tray (trayer): the page's counts, the
// menu's entries chosen with the pointer and keys, and closing the main window, which only hides
// it while the item exists and quits without a tray host.

#include "shell_session.h"

#include "../framework/gtk/gtk_test_support.h"
#include "base/file.h"
#include "framework/gtk/gtk_tray.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto start_limit = 90s;
constexpr auto answer_limit = 30s;
// trayer sits in the top left corner, one 32-pixel icon high; the only icon is there.
constexpr int icon_x = 16;
constexpr int icon_y = 16;

// The menu's entries in the order the keyboard reaches them (the separator is skipped).
enum class Entry { Open = 1, PairPhone, Panel, Reload, Login, Update, Quit };

std::size_t visible_windows(pid_t pid) { return shown_windows(pid).size(); }

int pages_served(std::uint16_t port, std::string_view path)
{
    Result<nlohmann::json> log = standin_log(port);
    if (!log) return -1;
    int count = 0;
    for (const nlohmann::json& page : (*log)["pages"]) count += page["path"] == path ? 1 : 0;
    return count;
}

class MenuBarItem : public ::testing::Test {
protected:
    void SetUp() override { TOVAN_REQUIRE_DISPLAY(); }

    void TearDown() override
    {
        if (shell) kill_and_reap(*shell);
        if (studio_pid > 0 && process_alive(studio_pid)) ::kill(studio_pid, SIGKILL);
    }

    void start_tray_host()
    {
        Result<test::BackgroundProgram> host =
            test::BackgroundProgram::start({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                                            "--height", "32", "--SetDockType", "false", "--transparent", "false"});
        ASSERT_TRUE(host) << host.error();
        tray_host.emplace(std::move(host).value());
        ASSERT_TRUE(test::pump_until([] { return x11_system_tray_available(); }, answer_limit))
            << "trayer did not start";
    }

    void start_shell()
    {
        // A Studio whose page records no meeting leaves the close to the shell. The login item
        // refuses a program that runs from a temporary place, as a checkout under /tmp would; the
        // program that starts at login is named through APPIMAGE instead.
        Result<ShellSession::StudioShell> run = session.start_to_main_page(
            {}, {EnvironmentChange::set("STANDIN_IN_STUDIO", "0"), EnvironmentChange::set("APPIMAGE", login_program)},
            start_limit);
        ASSERT_TRUE(run) << run.error();
        shell.emplace(std::move(run->shell));
        studio_pid = run->studio_pid;
    }

    // Opens the menu with a right click on the icon and chooses the entry with the keyboard.
    void choose(Entry entry)
    {
        std::size_t before = visible_windows(shell->pid());
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(icon_x), std::to_string(icon_y), "click", "3"}));
        ASSERT_TRUE(wait_for([&] { return visible_windows(shell->pid()) > before; }, answer_limit))
            << "the menu did not open\n"
            << session.output();
        // The menu takes the keyboard a moment after it shows; keys sent before are lost.
        std::this_thread::sleep_for(300ms);
        std::vector<std::string> keys = {"key"};
        for (int i = 0; i < static_cast<int>(entry); ++i) keys.push_back("Down");
        keys.push_back("Return");
        ASSERT_TRUE(xdotool(keys));
    }

    // Chooses the entry until `done` holds: under load the menu may open without taking the keys,
    // and is then closed and opened again.
    bool choose_until(Entry entry, const std::function<bool()>& done)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            choose(entry);
            if (wait_for(done, 10s)) return true;
            (void)xdotool({"key", "Escape"});
        }
        return false;
    }

    // The tray icon and the menu are windows of the program too, named like it; the main
    // window is the one of them that is wider than the tray.
    std::optional<ShownWindow> main_window() const
    {
        for (const ShownWindow& window : shown_windows(shell->pid())) {
            if (window.width > 200) return window;
        }
        return std::nullopt;
    }

    // Ctrl+W in the main window, the window's own close request. A window that was just shown
    // may not take keys yet, so the keys are sent again until the window goes or `gone` holds.
    bool close_main_window(const std::function<bool()>& gone)
    {
        return wait_for(
            [&] {
                if (std::optional<ShownWindow> window = main_window()) {
                    (void)focus(*window);
                    (void)xdotool({"key", "ctrl+w"});
                }
                return wait_for(gone, 2s);
            },
            answer_limit, 0ms);
    }

    void expect_quit_without_studio()
    {
        std::optional<ExitStatus> ended = wait_for_exit(*shell, answer_limit);
        ASSERT_TRUE(ended) << "tovan did not quit\n" << session.output();
        EXPECT_TRUE(ended->success()) << ended->to_string() << "\n" << session.output();
        EXPECT_TRUE(wait_for([&] { return !process_alive(studio_pid); }, 10s)) << "the Studio is left behind";
    }

    fs::path autostart_entry() const
    {
        return session.folder() / "xdg-config" / "autostart" / "app.tovan.desktop.login.desktop";
    }

    const std::string login_program = "/opt/tovan-test/Tovan.AppImage";
    ShellSession session;
    std::optional<test::BackgroundProgram> tray_host;
    std::optional<Process> shell;
    pid_t studio_pid = 0;
};

TEST_F(MenuBarItem, CountsAndTheMenusEntriesWork)
{
    if (on_wayland())
        GTEST_SKIP() << "trayer is an X11 system tray, which cannot hold the icon of a program that runs as a Wayland "
                        "client; under Wayland the item shows only in a StatusNotifier host.";
    start_tray_host();
    start_shell();
    // The main window and the icon in the tray.
    ASSERT_TRUE(wait_for([&] { return visible_windows(shell->pid()) >= 2; }, answer_limit)) << session.output();

    Result<nlohmann::json> counts =
        invoke_command(session.port(), "/", "tovan_tray_state", {{"working", 2}, {"asking", 1}}, answer_limit);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ((*counts)["ok"], true) << counts->dump();
    EXPECT_TRUE((*counts)["value"].is_null()) << counts->dump();
    Result<nlohmann::json> refused =
        invoke_command(session.port(), "/", "tovan_tray_state", {{"working", -1}, {"asking", 1}}, answer_limit);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ((*refused)["ok"], false) << refused->dump();
    // The icon's setup went through the main loop before these answers; it warns of nothing.
    EXPECT_EQ(toolkit_warnings(session.output()), std::vector<std::string>{}) << session.output();

    // "Start Tovan when I log in" writes the autostart entry, and takes it away again.
    ASSERT_TRUE(choose_until(Entry::Login, [&] { return fs::exists(autostart_entry()); })) << session.output();
    Result<std::string> entry = read_file(autostart_entry());
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_NE(entry->find("\nExec=" + login_program + " --started-at-login\n"), std::string::npos) << *entry;
    ASSERT_TRUE(choose_until(Entry::Login, [&] { return !fs::exists(autostart_entry()); })) << session.output();

    // "Reload Studio" loads the Studio's page again.
    ASSERT_EQ(pages_served(session.port(), "/"), 1);
    ASSERT_TRUE(choose_until(Entry::Reload, [&] { return pages_served(session.port(), "/") == 2; }))
        << session.output();

    // Closing the main window hides it; "Open Tovan" brings it back.
    ASSERT_TRUE(close_main_window([&] { return !main_window(); })) << session.output();
    EXPECT_TRUE(process_alive(shell->pid()));
    ASSERT_TRUE(choose_until(Entry::Open, [&] { return main_window().has_value(); })) << session.output();

    // Without a window manager the shown window may come back over the tray; hidden again, it
    // leaves the icon free for the last choice.
    ASSERT_TRUE(close_main_window([&] { return !main_window(); })) << session.output();
    choose(Entry::Quit);
    expect_quit_without_studio();
    EXPECT_EQ(toolkit_warnings(session.output()), std::vector<std::string>{}) << session.output();
}

TEST_F(MenuBarItem, WithoutATrayHostClosingTheMainWindowQuits)
{
    ASSERT_FALSE(x11_system_tray_available()) << "a tray host from elsewhere runs on this display";
    start_shell();
    EXPECT_NE(session.output().find("Tovan: no tray icon ("), std::string::npos) << session.output();
    ASSERT_TRUE(close_main_window([&] { return !process_alive(shell->pid()); })) << session.output();
    expect_quit_without_studio();
}

} // namespace
} // namespace tovan::e2e
