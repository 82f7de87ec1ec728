/*
 * Tests the shell's setup step on the ShellTest fixture: startup order, early failures, fitting
 * the main window to its monitor, command grants per Studio port, and the wiring of the shortcut,
 * tray, Dock, meeting poll and start-at-login. Each test may set hooks (on_start_studio,
 * before_start, monitor, platform, services) and then calls start_app with a SetupContext holding
 * the request channel, an action path in the scratch folder and the Studio's port. Effects are
 * read back from the fake backend, the `calls` counters and the app's state. Requests sent before
 * start_app wait in the channel until setup starts the threads that read it; TearDown closes the
 * channel to end those threads.
 */
#include "main/setup.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "framework/acl.h"
#include "framework/app_core.h"
#include "framework/fake/fake_updater.h"
#include "main/app_acl.h"
#include "shell/callers.h"
#include "shortcuts/panel_shortcut.h"
#include "update/update.h"
#include "dock/tray.h"
#include "shell_fixture.h"

namespace tovan {
namespace {

using startup_testing::ShellTest;

// Script run in the main page when a request brings the window forward; the tests count how often
// it ran.
const std::string hidden_false = "window.tovanDesktopHidden=false";

class ShellSetup : public ShellTest {
protected:
    SetupContext setup_context(std::uint16_t port = 4317)
    {
        return SetupContext{requests, folder / "org.tovan.test.4317.action", port};
    }

    static AppContext context_with_permissions()
    {
        // Tests that check the authority use the app's own manifests and compiled grants, so
        // counts and checks reflect the real permission table; other tests use the plain context.
        AppContext context = startup_testing::startup_test_context();
        context.manifests = app_permission_manifests();
        context.grants = compiled_command_grants();
        return context;
    }

    // The number of grants per command: what a run-time addition would change.
    std::map<std::string, std::size_t> grant_counts() const
    {
        std::map<std::string, std::size_t> counts;
        // Reads the live table after setup, including anything setup added while running.
        for (const auto& [command, grants] : AppCoreAccess::core(handle()).authority().table().allow)
            counts[command] = grants.size();
        return counts;
    }

    Status page_may_call(const std::string& window, const std::string& url, const std::string& command) const
    {
        // Asks the authority whether a page at `url` in `window` may call `command`, as a call
        // coming from that remote address.
        return AppCoreAccess::core(handle()).authority().check(command, window, CallContext::remote(url));
    }

    // Ends the request threads that setup started.
    void TearDown() override { requests.close(); }

    InstanceRequests requests;
};

TEST_F(ShellSetup, StepsRunInOrder)
{
    // A start that reached this instance before setup ran waits in the channel.
    requests.send(InstanceRequest{});
    bool window_before_studio = false;
    std::uint16_t port_at_studio_start = 0;
    // -1 shows that the hook never ran.
    int registrations_at_studio_start = -1;
    // The hook runs when setup starts the Studio and records what setup had already done by then.
    on_start_studio = [&](const AppHandle& app) {
        window_before_studio = app.get_window("main").has_value();
        if (auto port = app.try_state<StudioPort>()) port_at_studio_start = port->value;
        registrations_at_studio_start = calls.studio_process_registrations;
    };

    // Port 5000 is not the default 4317, so a stored default port would show up as a mismatch.
    Status started = start_app(context_with_permissions(), setup_context(5000));
    ASSERT_TRUE(started.ok()) << started.error();

    EXPECT_EQ(calls.studio_starts, 1);
    EXPECT_TRUE(window_before_studio);
    EXPECT_EQ(port_at_studio_start, 5000);
    // Exactly one Studio process registration happens before the Studio starts.
    EXPECT_EQ(registrations_at_studio_start, 1);
    // The main window opens on the splash page, and the waiting request brings it forward.
    ASSERT_FALSE(fake->window("main").navigations.empty());
    EXPECT_EQ(fake->window("main").navigations.front().url, "tovan://localhost/index.html");
    EXPECT_TRUE(fake->window("main").navigations.front().allowed);
    // The request sent before setup is answered once the window exists, by running the
    // hidden=false script exactly once.
    ASSERT_TRUE(pump_until([&] { return script_count("main", hidden_false) == 1; }));
}

// A start that completes an update has the updater remove what the update left beside the
// installation, off the main thread; any other start leaves it.
TEST_F(ShellSetup, AFinishedUpdatesLeftoversAreRemovedAtTheNextStart)
{
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> data_home = saved ? std::optional<std::string>(saved) : std::nullopt;
    // The variable belongs to the whole process, so its old value is saved above and restored
    // right after start_app.
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1), 0);
    // A pending update from 0.1.11 to 0.1.12, with nothing given for the last field.
    write_pending_update(folder / "data" / "org.tovan.test", "0.1.11", "0.1.12", std::nullopt);
    auto facility = std::make_shared<FakeUpdaterFacility>();
    updater = facility;

    Status started = start_app(context_with_permissions(), setup_context());
    // Restored before any ASSERT, so a failing assertion cannot leave the variable changed for
    // later tests.
    if (data_home)
        ::setenv("XDG_DATA_HOME", data_home->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(started.ok()) << started.error();
    // The removal runs off the main thread, so the loop is pumped until the fake facility has seen
    // it.
    EXPECT_TRUE(pump_until([&] { return facility->leftover_removals() == 1; }));
    ASSERT_TRUE(handle().try_state<UpdateHub>());
    EXPECT_EQ(update_snapshot(*handle().try_state<UpdateHub>()).just_updated, "0.1.12");
}

TEST_F(ShellSetup, MissingMainWindowEntryFailsBeforeAnythingElse)
{
    AppContext context = startup_testing::startup_test_context();
    // Renaming the front entry leaves the configuration without a main window entry.
    context.config.windows.front().label = "other";
    Status setup = start_app(context, setup_context());
    ASSERT_FALSE(setup.ok());
    EXPECT_NE(setup.error().find("main window"), std::string::npos) << setup.error();
    // Nothing else happened: no port state, no window and no Studio start.
    EXPECT_EQ(handle().try_state<StudioPort>(), nullptr);
    EXPECT_FALSE(fake->has_window("main"));
    EXPECT_EQ(calls.studio_starts, 0);
}

TEST_F(ShellSetup, MainWindowThatCannotBeBuiltEndsSetup)
{
    requests.send(InstanceRequest{});
    before_start = [](FakeBackend& backend) { backend.fail_window_creation("main", "no display"); };
    Status setup = start_app(startup_testing::startup_test_context(), setup_context());
    ASSERT_FALSE(setup.ok());
    EXPECT_NE(setup.error().find("no display"), std::string::npos) << setup.error();
    // The port is stored before the window is built, so it survives the failure, while the Studio
    // start, registration and request threads, which come later, do not happen.
    ASSERT_NE(handle().try_state<StudioPort>(), nullptr);
    EXPECT_EQ(handle().try_state<StudioPort>()->value, 4317);
    EXPECT_EQ(calls.studio_starts, 0);
    EXPECT_EQ(calls.studio_process_registrations, 0);
    EXPECT_EQ(threads.started(), 0) << "no request thread without a main window";
}

TEST_F(ShellSetup, MainWindowIsFittedToASmallerMonitor)
{
    // The unfitted window is 1440x900 with no frame. For 1280x1024 only the width is cut to 1280
    // and the window is centred vertically at (1024-900)/2 = 62. For 1600x800 the height becomes
    // 800 and x = (1600-1440)/2 = 80. A 1000x700 screen gets both cuts at its own origin. Screens
    // that fit ask for no size or position.
    struct {
        PhysicalPosition origin;
        PhysicalSize screen;
        std::optional<PhysicalSize> size;
        PhysicalPosition position;
    } cases[] = {
        {{0, 0}, {1280, 1024}, PhysicalSize{1280, 900}, {0, 62}},
        {{0, 0}, {1600, 800}, PhysicalSize{1440, 800}, {80, 0}},
        {{-1000, 200}, {1000, 700}, PhysicalSize{1000, 700}, {-1000, 200}},
        {{0, 0}, {1920, 1080}, std::nullopt, {}},
        {{0, 0}, {1440, 900}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh application on the changed monitor.
        application.reset();
        monitor.position = monitor.work_area_position = c.origin;
        monitor.size = monitor.work_area_size = c.screen;
        ASSERT_TRUE(start_app(startup_testing::startup_test_context(), setup_context()).ok());
        const FakeWindow& window = fake->window("main");
        if (c.size) {
            EXPECT_EQ(window.outer_size, *c.size) << c.screen.width << "x" << c.screen.height;
            EXPECT_EQ(window.position, c.position) << c.screen.width << "x" << c.screen.height;
        } else {
            EXPECT_EQ(request_count("main", WindowRequestKind::SetSize), 0u) << c.screen.width;
            EXPECT_EQ(request_count("main", WindowRequestKind::SetPosition), 0u) << c.screen.width;
            EXPECT_EQ(window.outer_size, (PhysicalSize{1440, 900}));
        }
    }
}

TEST_F(ShellSetup, FittingCountsTheWindowFrame)
{
    // The window's content is 1440x900; the frame adds 20x60 around it.
    struct {
        // The outer size is 1460x960. For 1280x1024: 1280x960, y = (1024-960)/2 = 32. For 1460x940
        // only the height is cut to 940, at 0,0. For 1400x1000 at x=100: 1400x960, y =
        // (1000-960)/2 = 20. The smaller work areas change none of these.
        PhysicalPosition origin;
        PhysicalSize screen;
        PhysicalPosition work_origin;
        PhysicalSize work_area;
        PhysicalSize outer;
        PhysicalPosition position;
    } cases[] = {
        {{0, 0}, {1280, 1024}, {0, 0}, {1280, 1024}, {1280, 960}, {0, 32}},
        // The monitor counts, not the part of it that panels leave free.
        {{0, 0}, {1280, 1024}, {0, 40}, {1280, 984}, {1280, 960}, {0, 32}},
        // The content alone would fit; with its frame the window does not.
        {{0, 0}, {1460, 940}, {0, 0}, {1460, 940}, {1460, 940}, {0, 0}},
        {{100, 0}, {1400, 1000}, {100, 0}, {1400, 900}, {1400, 960}, {100, 20}},
    };
    for (const auto& c : cases) {
        application.reset();
        monitor.position = c.origin;
        monitor.size = c.screen;
        monitor.work_area_position = c.work_origin;
        monitor.work_area_size = c.work_area;
        before_start = [](FakeBackend& backend) { backend.set_window_frame({20, 60}); };
        ASSERT_TRUE(start_app(startup_testing::startup_test_context(), setup_context()).ok());
        const FakeWindow& window = fake->window("main");
        EXPECT_EQ(window.outer_size, c.outer) << c.work_area.width << "x" << c.work_area.height;
        EXPECT_EQ(window.position, c.position) << c.work_area.width << "x" << c.work_area.height;
    }
}

TEST_F(ShellSetup, FittingSkipsWhatTheWindowCannotTell)
{
    monitor.size = monitor.work_area_size = {1280, 1024};
    // Without the window's outer size nothing is resized, and setup goes on.
    before_start = [](FakeBackend& backend) { backend.fail_request("main", WindowRequestKind::OuterSize, "unknown"); };
    ASSERT_TRUE(start_app(startup_testing::startup_test_context(), setup_context()).ok());
    EXPECT_EQ(request_count("main", WindowRequestKind::SetSize), 0u);
    EXPECT_EQ(calls.studio_starts, 1) << "setup goes on";
}

// One command of each group of the Studio's grants, on the Studio's address and on another name
// of the loopback, which is granted nothing.
struct GroupCall {
    // One row per group call: the window the page is in, the host of its address, a command, and
    // whether the call should be allowed.
    const char* window;
    const char* host;
    const char* command;
    bool granted;
};
constexpr GroupCall group_calls[] = {
    {"main", "127.0.0.1", "tovan_notify", true},       {"main", "localhost", "tovan_notify_state", false},
    {"main", "127.0.0.1", "tovan_voice_state", true},  {"main", "localhost", "tovan_voice_tts_get", false},
    {"main", "127.0.0.1", "tovan_update_check", true}, {"main", "localhost", "tovan_update_install", false},
    {"main", "127.0.0.1", "tovan_confirm_set", true},  {"main", "localhost", "tovan_confirm_decision", false},
    {"main", "127.0.0.1", "tovan_pick_folder", true},  {"main", "localhost", "tovan_shortcut_set", false},
    {"panel", "127.0.0.1", "tovan_panel_open", true},  {"panel", "localhost", "tovan_window_theme", false},
};

std::string page_on(const GroupCall& call, std::uint16_t port)
{
    // The panel's page is under /panel and the main window's page is at the root.
    std::string path = std::string(call.window) == "panel" ? "/panel" : "/";
    return "http://" + std::string(call.host) + ":" + std::to_string(port) + path;
}

// Port 4317 is the one the compiled grants name, so setup must leave every command's grant count
// unchanged, and pages on 4400 get nothing.
TEST_F(ShellSetup, SharedPortAddsNoGrants)
{
    AppContext context = context_with_permissions();
    std::map<std::string, std::size_t> compiled;
    for (const auto& [command, grants] : context.grants.allow) compiled[command] = grants.size();
    ASSERT_TRUE(start_app(context, setup_context(4317)).ok());
    EXPECT_EQ(grant_counts(), compiled);
    for (const auto& call : group_calls) {
        EXPECT_EQ(page_may_call(call.window, page_on(call, 4317), call.command).ok(), call.granted) << call.command;
        EXPECT_FALSE(page_may_call(call.window, page_on(call, 4400), call.command).ok()) << call.command;
    }
}

// With the Studio on 4400, setup adds grants so 4400 pages get what 4317 pages get, and 4317 keeps
// its own.
TEST_F(ShellSetup, OtherPortGrantsEveryGroupOnTheStudiosAddress)
{
    ASSERT_TRUE(start_app(context_with_permissions(), setup_context(4400)).ok());
    for (const auto& call : group_calls) {
        Status allowed = page_may_call(call.window, page_on(call, 4400), call.command);
        EXPECT_EQ(allowed.ok(), call.granted)
            << call.window << " " << call.host << " " << call.command << ": " << (allowed.ok() ? "" : allowed.error());
        EXPECT_EQ(page_may_call(call.window, page_on(call, 4317), call.command).ok(), call.granted) << call.command;
    }
    // The panel's grants stay the panel's.
    EXPECT_FALSE(page_may_call("main", "http://127.0.0.1:4400/", "tovan_panel_open").ok());
    EXPECT_FALSE(page_may_call("panel", "http://127.0.0.1:4400/panel", "tovan_notify").ok());
}

TEST_F(ShellSetup, KeysAreWiredWithoutFnOnAnUntrustedDesktop)
{
    // Hold may come from the timer's thread.
    std::mutex voice_mutex;
    // Guarded by voice_mutex, because phases may arrive on the timer's thread.
    std::vector<KeyPhase> voice;
    on_start_studio = [&](const AppHandle& app) {
        // The hub exists before the Studio starts, with every key step done.
        if (auto hub = shortcut_hub(app))
            hub->add_key_listener(PushKey::PanelShortcut, "probe", make_key_callback([&](KeyPhase p) {
                                      std::lock_guard lock(voice_mutex);
                                      voice.push_back(p);
                                  }));
    };
    // As on Linux, where no program sees the Fn key.
    platform.key_monitor->set_trusted(false);
    ::testing::internal::CaptureStderr();
    Status started = start_app(context_with_permissions(), setup_context());
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.ok()) << started.error();

    // The exact line setup writes when Fn is skipped.
    EXPECT_NE(log.find("tovan-voice: shortcut Fn not used: Accessibility is off for Tovan (AXIsProcessTrusted false); "
                       "the shared shortcut and the mic still work\n"),
              std::string::npos)
        << log;
    std::shared_ptr<ShortcutHub> hub = shortcut_hub(handle());
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->key_status(PushKey::Fn), KeyStatus::Off);
    // The shortcut is registered on a thread of its own, which waits for the main thread.
    ASSERT_TRUE(pump_until([&] { return hub->key_status(PushKey::PanelShortcut) == KeyStatus::Ready; }));
    EXPECT_EQ(fake->registered_shortcuts(), std::vector<std::string>{"Ctrl+Alt+KeyZ"});

    // A tap of the shortcut opens the panel; a hold is for talking.
    ASSERT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Pressed));
    ASSERT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Released));
    EXPECT_EQ(calls.panel_toggles, 1);
    ASSERT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Pressed));
    // Held for 300 ms on the test clock, the press counts as a hold: no toggle, and the phases go
    // on with Hold and HoldEnd.
    clock.advance(std::chrono::milliseconds(300));
    ASSERT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Released));
    EXPECT_EQ(calls.panel_toggles, 1);
    // Hold comes from the timer's thread, so the test waits until all five phases are in.
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(voice_mutex);
        return voice.size() >= 5;
    }));
    std::lock_guard lock(voice_mutex);
    EXPECT_EQ(voice, (std::vector<KeyPhase>{KeyPhase::Down, KeyPhase::Tap, KeyPhase::Down, KeyPhase::Hold,
                                            KeyPhase::HoldEnd}));
}

TEST_F(ShellSetup, MenuBarItemDockAndMeetingPollAreWired)
{
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_app(startup_testing::startup_test_context(), setup_context()).ok());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Tovan: no Dock menu"), std::string::npos) << log;
    EXPECT_EQ(log.find("Tovan: no tray icon"), std::string::npos) << log;
    ASSERT_NE(handle().try_state<TrayState>(), nullptr);
    ASSERT_TRUE(fake->has_tray("tovan"));
    EXPECT_EQ(fake->tray("tovan").tooltip, "Tovan");
    EXPECT_TRUE(fake->window("main").visible);

    // A Dock entry hands its desktop action to the page.
    ASSERT_TRUE(platform.dock->choose(3));
    EXPECT_EQ(script_count("main", "window.tovanDesktopAction&&window.tovanDesktopAction(\"decisions\")"), 1u);
    ASSERT_TRUE(platform.dock->choose(2));
    EXPECT_EQ(calls.panel_toggles, 1);

    // A left click on the icon opens the panel under it.
    TrayIconEvent click;
    click.id = "tovan";
    // The icon's rectangle is passed on as the panel's anchor.
    click.rect = Rect{PhysicalPosition{1200, 0}, PhysicalSize{32, 24}};
    fake->tray_icon_event(click);
    EXPECT_EQ(calls.panel_toggles, 2);
    {
        std::lock_guard lock(calls.mutex);
        EXPECT_EQ(calls.panel_anchors.back(), std::optional<Rect>(click.rect));
    }

    // The menu's reload runs the attach on a thread of its own.
    fake->choose_tray_menu_item("tovan", "reload");
    ASSERT_TRUE(pump_until([&] { return calls.studio_attaches == 1; }));

    // The meeting poll asks every 5 s and shows a recording.
    calls.recording = true;
    // The test waits until the poll sleeps on the clock; advancing earlier would pass before its
    // sleep began.
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(pump_until([&] { return fake->tray("tovan").title == std::optional<std::string>("Recording"); }));
    // One question after 5 s, which shows the recording as the tray title.
    EXPECT_EQ(calls.meeting_questions, 1);
}

TEST_F(ShellSetup, WithoutTrayOrDockTheLinesAreWrittenAndClosingQuits)
{
    before_start = [](FakeBackend& backend) { backend.fail_tray_creation("no tray host"); };
    // With entries in the desktop entry, setup makes no Dock menu and writes a line saying so.
    platform.dock->set_delegate(DockDelegate::EntriesInDesktopEntry);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_app(startup_testing::startup_test_context(), setup_context()).ok());
    // Other features' threads may write their own lines meanwhile.
    std::string log = ::testing::internal::GetCapturedStderr();
    std::string shell_lines;
    // From each "Tovan: " the text is copied up to and including its newline, so lines of other
    // features drop out.
    for (std::size_t at = 0; (at = log.find("Tovan: ", at)) != std::string::npos; at = log.find('\n', at) + 1)
        shell_lines += log.substr(at, log.find('\n', at) + 1 - at);
    EXPECT_EQ(shell_lines, "Tovan: no Dock menu (the launcher's entries live in the desktop entry)\n"
                           "Tovan: no tray icon (no tray host); closing the window will quit.\n");
    EXPECT_FALSE(fake->has_tray("tovan"));
    // Without a tray the close is not held back, and the window really closes.
    fake->request_close("main");
    fake->pump();
    EXPECT_FALSE(fake->has_window("main")) << "the close was not held back";
}

TEST_F(ShellSetup, AStartAtLoginHidesTheWindowOnlyWithAMenuBarItem)
{
    for (bool with_tray : {true, false}) {
        application.reset();
        // Each pass builds a new application with its own fake backend.
        fake = nullptr;
        // The flag marks this start as one made at login.
        services.arguments = {"/usr/bin/tovan", "--started-at-login"};
        before_start = [with_tray](FakeBackend& backend) {
            if (!with_tray) backend.fail_tray_creation("no tray host");
        };
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(start_app(startup_testing::startup_test_context(), setup_context()).ok());
        (void)::testing::internal::GetCapturedStderr();
        // The window is hidden only when a tray icon exists to bring it back.
        EXPECT_EQ(fake->window("main").visible, !with_tray) << with_tray;
        EXPECT_EQ(request_count("main", WindowRequestKind::Hide), with_tray ? 1u : 0u);
        EXPECT_EQ(script_count("main", "window.tovanDesktopHidden=true"), 0u) << "the page is not told";
        // The meeting poll of this run ends with its event loop.
        handle().exit(0);
        fake->pump();
        // Advancing wakes anything sleeping on the clock, so this pass's poll can see its loop has
        // ended before the next pass starts.
        clock.advance(std::chrono::hours(1));
    }
}

} // namespace
} // namespace tovan
