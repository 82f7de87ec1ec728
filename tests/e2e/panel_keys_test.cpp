// The panel and its shortcut in the real program: a quick action from a second start opens the
// panel on its page, the default shortcut typed on the keyboard toggles it, a focus loss hides it,
// each page may call only its own commands, and a new shortcut from the Studio's main page takes
// over and is saved.

#include "shell_session.h"

#include "../framework/gtk/gtk_test_support.h"
#include "base/file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto start_limit = 90s;
constexpr auto step_limit = 20s;
constexpr auto command_limit = 20s;
const std::string not_used_line = "tovan-voice: shortcut Fn not used: Accessibility is off for Tovan "
                                  "(AXIsProcessTrusted false); the shared shortcut and the mic still work\n";

bool listed(const nlohmann::json& list, const nlohmann::json& item)
{
    for (const nlohmann::json& entry : list) {
        if (entry == item) return true;
    }
    return false;
}

// The web engine processes the program started.
int web_processes(pid_t parent)
{
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    while (dirent* entry = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        auto close = line.rfind(')');
        auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) ++count;
    }
    ::closedir(proc);
    return count;
}

class PanelKeys : public ::testing::Test {
protected:
    void SetUp() override { TOVAN_REQUIRE_DISPLAY(); }

    void TearDown() override
    {
        for (std::optional<Process>* process : {&first, &second}) {
            if (*process) kill_and_reap(**process);
        }
        if (studio_pid > 0 && process_alive(studio_pid)) ::kill(studio_pid, SIGKILL);
    }

    std::optional<ShownWindow> find_window(const std::string& title, Decoration decoration = Decoration::TitleBar) const
    {
        return window_titled(first->pid(), title, decoration);
    }
    bool panel_shown() const { return find_window("Tovan panel", Decoration::None).has_value(); }

    bool wait_until_panel(bool shown) const
    {
        return wait_for([&] { return panel_shown() == shown; }, step_limit);
    }

    void press(const std::string& keys) const
    {
        Status typed = xdotool({"key", keys});
        ASSERT_TRUE(typed) << typed.error();
    }

    // A hide holds off the next toggle for 350 ms.
    static void after_hide_guard() { std::this_thread::sleep_for(500ms); }

    // A second start with the quick action, which opens the panel.
    void quick_action()
    {
        Result<Process> handing = session.start({"--tovan-action=quick"});
        ASSERT_TRUE(handing) << handing.error();
        second.emplace(std::move(handing).value());
        std::optional<ExitStatus> handed = wait_for_exit(*second, 30s);
        ASSERT_TRUE(handed && handed->success()) << session.output();
    }

    // Shows the hidden panel with the shortcut typed on the keyboard; under Wayland, where no
    // program takes a global key, with the quick action.
    void show_panel()
    {
        after_hide_guard();
        if (on_wayland())
            quick_action();
        else
            press("ctrl+alt+z");
    }

    nlohmann::json invoke(const std::string& page, const std::string& command,
                          const nlohmann::json& args = nlohmann::json::object())
    {
        Result<nlohmann::json> outcome = invoke_command(session.port(), page, command, args, command_limit);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error()) << "\n" << session.output();
        return outcome ? *outcome : nlohmann::json::object();
    }

    nlohmann::json log() const
    {
        Result<nlohmann::json> answer = standin_log(session.port());
        return answer ? *answer : nlohmann::json::object();
    }

    ShellSession session;
    std::optional<Process> first;
    std::optional<Process> second;
    pid_t studio_pid = 0;
};

TEST_F(PanelKeys, QuickActionShortcutFocusAndCommandsDriveTheRealPanel)
{
    Result<Process> started = session.start({});
    ASSERT_TRUE(started) << started.error();
    first.emplace(std::move(started).value());
    ASSERT_TRUE(wait_for([&] { return listed(log().value("ready", nlohmann::json::array()), "/"); }, start_limit))
        << "the Studio's main page did not load; the shell said:\n"
        << session.output();
    studio_pid = log()["pid"].get<pid_t>();
    EXPECT_NE(session.output().find(not_used_line), std::string::npos) << session.output();
    const int processes_before = web_processes(first->pid());
    EXPECT_GT(processes_before, 0);

    // A second start with the quick action opens the panel without an anchor, on its page.
    ASSERT_NO_FATAL_FAILURE(quick_action());
    // (Its page is still loading at the first show, so only later shows reach tovanPanelShown.)
    ASSERT_TRUE(wait_for([&] { return listed(log()["ready"], "/panel") && panel_shown(); }, step_limit))
        << log().dump() << "\n"
        << session.output();
    EXPECT_NE(session.output().find("tovan-panel: placed at "), std::string::npos);
    // Under Wayland the compositor places the panel, and the line says so.
    const std::string placed = " px (icon None, work area Area { x: 0.0, y: 0.0, w: 1280.0, h: 1024.0 }, scale 1)";
    EXPECT_NE(session.output().find(placed + (on_wayland() ? "; not moved there (" : "\n")), std::string::npos)
        << session.output();
    // The panel runs in the main window's web process.
    EXPECT_EQ(web_processes(first->pid()), processes_before);

    // Each page may call only its own commands.
    struct Case {
        std::string page;
        std::string command;
        nlohmann::json args;
        bool ok;
    } cases[] = {
        {"/panel", "tovan_shortcut_state", nlohmann::json::object(), true},
        {"/", "tovan_shortcut_state", nlohmann::json::object(), true},
        {"/", "tovan_panel_hide", nlohmann::json::object(), false},
        {"/", "tovan_panel_open", {{"taskId", "task-1"}}, false},
        {"/panel", "tovan_shortcut_set", {{"shortcut", "off"}}, false},
    };
    for (const Case& c : cases) {
        nlohmann::json outcome = invoke(c.page, c.command, c.args);
        EXPECT_EQ(outcome.value("ok", !c.ok), c.ok) << c.page << " " << c.command << ": " << outcome.dump();
        if (c.ok) {
            EXPECT_EQ(outcome["value"]["shortcut"], "Ctrl+Alt+KeyZ") << outcome.dump();
        }
    }
    EXPECT_TRUE(panel_shown());

    // The panel hides itself on request; the shortcut typed on the keyboard toggles it.
    nlohmann::json hid = invoke("/panel", "tovan_panel_hide");
    EXPECT_EQ(hid.value("ok", false), true) << hid.dump();
    ASSERT_TRUE(wait_until_panel(false)) << hid.dump();
    if (!on_wayland()) {
        after_hide_guard();
        press("ctrl+alt+z");
        ASSERT_TRUE(wait_until_panel(true)) << session.output();
        press("ctrl+alt+z");
        ASSERT_TRUE(wait_until_panel(false)) << session.output();
    }

    // Losing the focus to the main window hides it. A later show reaches the panel's page.
    ASSERT_NO_FATAL_FAILURE(show_panel());
    ASSERT_TRUE(wait_until_panel(true));
    const nlohmann::json shown_call = {
        {"page", "/panel"}, {"name", "tovanPanelShown"}, {"args", nlohmann::json::array()}};
    EXPECT_TRUE(wait_for([&] { return listed(log()["calls"], shown_call); }, step_limit)) << log().dump();
    std::optional<ShownWindow> main_window = find_window("Tovan");
    ASSERT_TRUE(main_window);
    ASSERT_TRUE(wait_for(
        [&] {
            (void)focus(*main_window);
            return !panel_shown();
        },
        step_limit))
        << "the panel stayed after losing the focus";

    // Opening a task from the panel hides it and hands the task to the main page.
    ASSERT_NO_FATAL_FAILURE(show_panel());
    ASSERT_TRUE(wait_until_panel(true));
    EXPECT_EQ(invoke("/panel", "tovan_panel_open", {{"taskId", "task-1"}}).value("ok", false), true);
    const nlohmann::json open_call = {{"page", "/"}, {"name", "tovanOpenTask"}, {"args", {"task-1"}}};
    EXPECT_TRUE(wait_for([&] { return listed(log()["calls"], open_call); }, step_limit)) << log().dump();
    ASSERT_TRUE(wait_until_panel(false));

    // A new shortcut from the main page takes over at once and is saved.
    if (on_wayland()) GTEST_SKIP() << no_global_keys;
    nlohmann::json set = invoke("/", "tovan_shortcut_set", {{"shortcut", "ctrl+alt+p"}});
    EXPECT_EQ(set["value"],
              (nlohmann::json{{"shortcut", "Ctrl+Alt+KeyP"}, {"label", "\u2303\u2325P"}, {"registered", true}}))
        << set.dump();
    EXPECT_EQ(read_file(session.folder() / "xdg-data" / "app.tovan.desktop" / "panel-shortcut.json").value_or(""),
              "{\"shortcut\":\"Ctrl+Alt+KeyP\"}");
    after_hide_guard();
    press("ctrl+alt+z");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(panel_shown()) << "the old shortcut still opens the panel";
    press("ctrl+alt+p");
    EXPECT_TRUE(wait_until_panel(true)) << session.output();
}

} // namespace
} // namespace tovan::e2e
