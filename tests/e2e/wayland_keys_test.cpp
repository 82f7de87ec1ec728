// The panel shortcut of the real program on a Wayland desktop (weston), where no X11 grab exists:
// through Debian's xdg-desktop-portal frontend and a fake GlobalShortcuts backend on a private
// bus, the portal's presses toggle the panel, a key changed in the desktop's own settings is what
// the page reads, and a new shortcut from the page moves the portal's binding; with no backend
// behind the portal, the shortcut says that this session has no global keys.

#include "shell_session.h"
#include "wayland_desktop.h"

#include "../framework/gtk/gtk_test_support.h"
#include "base/file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;
using portal_testing::PortalBackend;

constexpr auto start_limit = 90s;
constexpr auto step_limit = 20s;
const std::string default_label = "\u2303\u2325Z";

class WaylandKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOVAN_REQUIRE_DISPLAY();
        if (std::optional<std::string> missing = missing_wayland_tools())
            GTEST_SKIP() << "The Wayland tests need weston and the desktop portal: " << *missing;
    }

    void TearDown() override
    {
        if (shell) kill_and_reap(*shell);
        if (studio_pid > 0 && process_alive(studio_pid)) ::kill(studio_pid, SIGKILL);
    }

    void start(PortalBackend backend)
    {
        Result<WaylandDesktop> started =
            WaylandDesktop::start(session.folder() / "runtime", session.folder() / "portal", backend);
        ASSERT_TRUE(started) << started.error();
        desktop.emplace(std::move(started).value());
        Result<ShellSession::StudioShell> run =
            session.start_to_main_page({}, desktop->shell_environment(), start_limit);
        ASSERT_TRUE(run) << run.error() << "\n" << desktop->log();
        shell.emplace(std::move(run->shell));
        studio_pid = run->studio_pid;
    }

    nlohmann::json invoke(const std::string& page, const std::string& command,
                          const nlohmann::json& args = nlohmann::json::object())
    {
        Result<nlohmann::json> outcome = invoke_command(session.port(), page, command, args, step_limit);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error()) << "\n" << session.output();
        return outcome ? *outcome : nlohmann::json::object();
    }

    // The panel shortcut as the main page reads it, once `wanted` holds (bounded); the last
    // answer otherwise.
    nlohmann::json state_once(const std::function<bool(const nlohmann::json&)>& wanted)
    {
        nlohmann::json state;
        wait_for(
            [&] {
                state = invoke("/", "tovan_shortcut_state").value("value", nlohmann::json());
                return wanted(state);
            },
            step_limit, 200ms);
        return state;
    }

    // How often a page function was called in the page so far.
    std::size_t page_calls(const std::string& page, const std::string& name, const nlohmann::json& args = nullptr)
    {
        Result<nlohmann::json> log = standin_log(session.port());
        std::size_t count = 0;
        if (!log) return count;
        for (const nlohmann::json& call : (*log)["calls"]) {
            if (call["page"] == page && call["name"] == name && (args.is_null() || call["args"] == args)) ++count;
        }
        return count;
    }

    void tap(const std::string& id)
    {
        const portal_testing::PrivatePortal& portal = desktop->portal();
        ASSERT_TRUE(portal.press(id));
        ASSERT_TRUE(portal.release(id));
    }

    ShellSession session;
    std::optional<WaylandDesktop> desktop;
    std::optional<Process> shell;
    pid_t studio_pid = 0;
};

TEST_F(WaylandKeys, ThePortalsShortcutTogglesThePanelAndFollowsTheDesktopsSettings)
{
    ASSERT_NO_FATAL_FAILURE(start(PortalBackend::FakeShortcuts));
    // Registered only once the portal bound it, with the shortcut as the preferred trigger.
    nlohmann::json state = state_once([](const nlohmann::json& value) { return value.value("registered", false); });
    EXPECT_EQ(state, (nlohmann::json{{"shortcut", "Ctrl+Alt+KeyZ"}, {"label", default_label}, {"registered", true}}))
        << session.output() << desktop->log();
    EXPECT_TRUE(desktop->portal().wait_for_call(
        [](const nlohmann::json& call) {
            return call.value("call", "") == "BindShortcuts" && call["shortcuts"].size() == 1 &&
                   call["shortcuts"][0].value("id", "") == "Ctrl+Alt+KeyZ" &&
                   call["shortcuts"][0].value("preferred_trigger", "") == "CTRL+ALT+z";
        },
        step_limit));

    // A tap opens the panel on its page; the placement line says the compositor places it.
    ASSERT_NO_FATAL_FAILURE(tap("Ctrl+Alt+KeyZ"));
    ASSERT_TRUE(wait_for([&] { return launch::page_ready(*standin_log(session.port()), "/panel"); }, step_limit))
        << session.output();
    EXPECT_NE(session.output().find(" px (icon None, work area Area { x: 0.0, y: 0.0, w: 1280.0, h: 800.0 }, scale 1); "
                                    "not moved there (A Wayland window cannot place itself.): the panel opens where "
                                    "the window system puts it, asked to stay above other windows\n"),
              std::string::npos)
        << session.output();
    // A second tap hides it and a third, after the hide's guard, shows it again.
    const std::size_t shown_before = page_calls("/panel", "tovanPanelShown");
    ASSERT_NO_FATAL_FAILURE(tap("Ctrl+Alt+KeyZ"));
    std::this_thread::sleep_for(500ms);
    ASSERT_NO_FATAL_FAILURE(tap("Ctrl+Alt+KeyZ"));
    EXPECT_TRUE(wait_for([&] { return page_calls("/panel", "tovanPanelShown") == shown_before + 1; }, step_limit))
        << session.output();

    // The user binds another key in the desktop's own settings: that is what every reader sees.
    ASSERT_TRUE(desktop->portal().change("Ctrl+Alt+KeyZ", "Shift+Ctrl+K"));
    const nlohmann::json rebound = {{"shortcut", "Ctrl+Shift+KeyK"}, {"label", "\u2303\u21e7K"}, {"registered", true}};
    EXPECT_EQ(state_once([&](const nlohmann::json& value) { return value == rebound; }), rebound);
    EXPECT_TRUE(wait_for(
        [&] { return page_calls("/panel", "tovanPanelShortcut", nlohmann::json::array({rebound})) == 1; }, step_limit))
        << standin_log(session.port())->dump();
    EXPECT_FALSE(std::filesystem::exists(session.folder() / "xdg-data" / "app.tovan.desktop" / "panel-shortcut.json"));

    // A new shortcut from the page gets a binding of its own, and the old session is closed.
    nlohmann::json set = invoke("/", "tovan_shortcut_set", {{"shortcut", "ctrl+alt+p"}});
    EXPECT_EQ(set["value"],
              (nlohmann::json{{"shortcut", "Ctrl+Alt+KeyP"}, {"label", "\u2303\u2325P"}, {"registered", true}}))
        << set.dump() << desktop->log();
    EXPECT_TRUE(desktop->portal().wait_for_call(
        [](const nlohmann::json& call) { return call.value("call", "") == "Close"; }, step_limit))
        << desktop->log();
    EXPECT_EQ(read_file(session.folder() / "xdg-data" / "app.tovan.desktop" / "panel-shortcut.json").value_or(""),
              "{\"shortcut\":\"Ctrl+Alt+KeyP\"}");
}

TEST_F(WaylandKeys, WithoutAShortcutServiceTheShortcutSaysTheSessionHasNoGlobalKeys)
{
    ASSERT_NO_FATAL_FAILURE(start(PortalBackend::None));
    nlohmann::json state = state_once([](const nlohmann::json& value) { return value.contains("error"); });
    EXPECT_EQ(state, (nlohmann::json{{"shortcut", "Ctrl+Alt+KeyZ"},
                                     {"label", default_label},
                                     {"registered", false},
                                     {"error", default_label + " can't be used: this desktop session doesn't let apps "
                                                               "use global keys."}}))
        << session.output();
    nlohmann::json voice = invoke("/", "tovan_voice_state").value("value", nlohmann::json());
    EXPECT_EQ(voice.value("shortcutReady", true), false) << voice.dump();
    EXPECT_NE(session.output().find("Tovan: no global keys: the desktop portal offers no GlobalShortcuts interface"),
              std::string::npos)
        << session.output();
}

} // namespace
} // namespace tovan::e2e
