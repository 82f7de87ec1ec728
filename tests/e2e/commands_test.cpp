// The Studio's page calling the commands that need the desktop's own services, in the real
// program: the window theme through the desktop's appearance, and the desktop's folder chooser.

#include "shell_session.h"

#include "../framework/gtk/gtk_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto start_limit = 90s;
constexpr auto answer_limit = 30s;
constexpr std::string_view chooser_title = "Open folder in Tovan";

// The menu bar runs along the top of the main window. Its text covers few of its pixels, so
// the median brightness of a band through it is its background's.
constexpr int menu_band_top = 2;
constexpr int menu_band_bottom = 12;
constexpr int light_above = 160;
constexpr int dark_below = 96;

int menu_bar_brightness(const Screenshot& shot)
{
    std::vector<int> values;
    for (int y = menu_band_top; y < std::min(menu_band_bottom, shot.height()); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            Rgb pixel = shot.at(x, y);
            values.push_back((pixel.red * 299 + pixel.green * 587 + pixel.blue * 114) / 1000);
        }
    }
    if (values.empty()) return -1;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

class StudioCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOVAN_REQUIRE_DISPLAY();
        Result<ShellSession::StudioShell> run = session.start_to_main_page({}, {}, start_limit);
        ASSERT_TRUE(run) << run.error();
        shell.emplace(std::move(run->shell));
        studio_pid = run->studio_pid;
    }

    void TearDown() override
    {
        if (shell) kill_and_reap(*shell);
        if (studio_pid > 0 && process_alive(studio_pid)) ::kill(studio_pid, SIGKILL);
    }

    // The main window's menu bar brightness once it has settled on the side `wanted` names;
    // the last one seen otherwise.
    int settled_brightness(bool (*wanted)(int))
    {
        int brightness = -1;
        wait_for(
            [&] {
                std::optional<ShownWindow> window = session.visible_window(shell->pid());
                Result<Screenshot> shot = window ? Screenshot::of(*window) : fail("no window");
                if (shot) brightness = menu_bar_brightness(*shot);
                return shot && wanted(brightness);
            },
            answer_limit, 200ms);
        return brightness;
    }

    bool said(const std::string& line) { return session.output().find(line + "\n") != std::string::npos; }

    std::optional<ShownWindow> wait_for_chooser()
    {
        std::optional<ShownWindow> window;
        wait_for([&] { return (window = window_titled(shell->pid(), chooser_title)).has_value(); }, answer_limit,
                 200ms);
        return window;
    }

    ShellSession session;
    std::optional<Process> shell;
    pid_t studio_pid = 0;
};

TEST_F(StudioCommands, WindowThemeDarkThenLight)
{
    auto light = [](int brightness) { return brightness > light_above; };
    auto dark = [](int brightness) { return brightness >= 0 && brightness < dark_below; };
    int before = settled_brightness(light);
    ASSERT_TRUE(light(before)) << "the menu bar is not light at first (brightness " << before << ")";

    const nlohmann::json backdrop = {{"backdrop", "none"}};
    Result<nlohmann::json> answer =
        invoke_command(session.port(), "/", "tovan_window_theme", {{"theme", "dark"}}, answer_limit);
    ASSERT_TRUE(answer) << answer.error() << "\nthe shell said:\n" << session.output();
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    EXPECT_EQ((*answer)["value"], backdrop) << answer->dump();
    const std::string dark_line =
        "tovan-window: main theme dark: app appearance gtk-application-prefer-dark-theme=true, drawn Adwaita:dark";
    EXPECT_TRUE(wait_for([&] { return said(dark_line); }, answer_limit)) << session.output();
    int darkened = settled_brightness(dark);
    EXPECT_TRUE(dark(darkened)) << "the menu bar did not turn dark (brightness " << before << ", then " << darkened
                                << ")";

    answer = invoke_command(session.port(), "/", "tovan_window_theme", {{"theme", "light"}}, answer_limit);
    ASSERT_TRUE(answer) << answer.error() << "\nthe shell said:\n" << session.output();
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    EXPECT_EQ((*answer)["value"], backdrop) << answer->dump();
    const std::string light_line =
        "tovan-window: main theme light: app appearance gtk-application-prefer-dark-theme=false, drawn Adwaita";
    EXPECT_TRUE(wait_for([&] { return said(light_line); }, answer_limit)) << session.output();
    int lightened = settled_brightness(light);
    EXPECT_TRUE(light(lightened)) << "the menu bar did not turn light again (brightness " << lightened << ")";
}

TEST_F(StudioCommands, PickFolderChosenAndCancelled)
{
    // Alone in its folder, so that the location entry's completion cannot lengthen the name.
    std::filesystem::path folder = session.folder() / "picked-parent" / "picked";
    std::filesystem::create_directories(folder);

    Result<std::int64_t> chosen = standin_invoke(session.port(), "/", "tovan_pick_folder", nlohmann::json::object());
    ASSERT_TRUE(chosen) << chosen.error();
    std::optional<ShownWindow> chooser = wait_for_chooser();
    ASSERT_TRUE(chooser) << "no window \"" << chooser_title << "\" appeared; the shell said:\n" << session.output();
    // Keys go through XTEST to the focused window; there is no window manager to give focus on
    // X11, and under Wayland a click on the title bar gives it.
    // The chooser may open in its list of recent files, where a typed location is not taken:
    // alt+Home shows the home folder first, ctrl+L opens the location entry there and ctrl+A
    // selects whatever it holds, so that the typed path replaces it. Under load a key may come
    // before the chooser can take it, so the keys go again while the chooser is still open.
    bool closed = false;
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
        Status typed = focus(*chooser);
        for (const std::vector<std::string>& keys :
             {std::vector<std::string>{"key", "alt+Home", "ctrl+l", "ctrl+a"},
              std::vector<std::string>{"type", folder.string()}, std::vector<std::string>{"key", "Return"}}) {
            if (typed) typed = xdotool(keys);
        }
        ASSERT_TRUE(typed || !window_titled(shell->pid(), chooser_title)) << typed.error();
        closed = wait_for([&] { return !window_titled(shell->pid(), chooser_title); }, 10s, 200ms);
    }
    ASSERT_TRUE(closed) << "the chooser did not take the typed folder; the shell said:\n" << session.output();
    Result<nlohmann::json> answer = standin_outcome(session.port(), *chosen, answer_limit);
    ASSERT_TRUE(answer) << answer.error() << "\nthe shell said:\n" << session.output();
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    EXPECT_EQ((*answer)["value"], folder.string() + "/") << answer->dump();

    Result<std::int64_t> cancelled = standin_invoke(session.port(), "/", "tovan_pick_folder", nlohmann::json::object());
    ASSERT_TRUE(cancelled) << cancelled.error();
    chooser = wait_for_chooser();
    ASSERT_TRUE(chooser) << "the second chooser did not appear; the shell said:\n" << session.output();
    closed = false;
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
        Status pressed = focus(*chooser);
        if (pressed) pressed = xdotool({"key", "Escape"});
        ASSERT_TRUE(pressed || !window_titled(shell->pid(), chooser_title)) << pressed.error();
        closed = wait_for([&] { return !window_titled(shell->pid(), chooser_title); }, 10s, 200ms);
    }
    ASSERT_TRUE(closed) << "Escape did not close the chooser; the shell said:\n" << session.output();
    answer = standin_outcome(session.port(), *cancelled, answer_limit);
    ASSERT_TRUE(answer) << answer.error() << "\nthe shell said:\n" << session.output();
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    EXPECT_EQ((*answer)["value"], nullptr) << answer->dump();
}

} // namespace
} // namespace tovan::e2e
