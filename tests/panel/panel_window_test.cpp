/*
 * Tests the panel window: the placement rule that turns the tray icon's area, the work area and
 * the scale into the panel's physical position, the line that logs each placement, and
 * PanelWindow's behaviour on the fake backend. PanelTest starts the shell on port 4317 with a
 * manual clock, two monitors and the pointer on the right one, and wires PanelDeps to fixture
 * state: show threads go to a ThreadTracker, and the fixture answers and counts the Studio
 * liveness check and the main window's show. toggle captures standard error and waits out the show
 * thread, so each test can compare the placement line. PanelEvents instead puts the real panel
 * behind the shell's window-event handler to check focus loss and close.
 */
#include "panel/panel_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "framework/tray.h"
#include "confirm/decision_check.h"
#include "shell_app.h"
#include "shell_fixture.h"

namespace tovan::testing {
namespace {

using namespace std::chrono_literals;
using startup_testing::ThreadTracker;

constexpr const char* main_page = "http://127.0.0.1:4317/";
constexpr const char* panel_page = "http://127.0.0.1:4317/panel";

TEST(PanelPlacement, BelowOrAboveTheIconOrTopRightWithinTheWorkArea)
{
    // Areas are x, y, width, height, as the placement line prints them.
    const Area laptop{0, 66, 3456, 2168}; // scale 2
    const Area desk{0, 0, 1280, 1024};    // scale 1
    struct Case {
        const char* name;
        std::optional<Area> icon;
        Area work;
        double scale;
        PhysicalPosition expected;
    } cases[] = {
        // W = 720, H = 1160, m = 16 at scale 2: x0 = 2950 - 360; below: y0 = 48 + 16 = 64, held to 66 + 16.
        {"icon in the top half, scale 2", Area{2920, 0, 60, 48}, laptop, 2, {2590, 82}},
        {"icon at the right edge, scale 2", Area{3420, 70, 36, 40}, laptop, 2, {2720, 126}},
        {"icon in the bottom half, scale 1", Area{600, 1000, 24, 24}, desk, 1, {432, 412}},
        // The icon's centre exactly at the middle counts as the bottom half.
        {"icon centred vertically", Area{600, 788, 24, 24}, Area{0, 0, 1280, 1600}, 1, {432, 200}},
        {"icon at the left edge", Area{0, 0, 24, 24}, desk, 1, {8, 32}},
        {"no icon, scale 1", std::nullopt, desk, 1, {1280 - 360 - 8, 8}},
        {"no icon, scale 2", std::nullopt, laptop, 2, {3456 - 720 - 16, 82}},
        {"no icon, work area off the origin", std::nullopt, Area{1280, 30, 1920, 1050}, 1, {1280 + 1920 - 368, 38}},
        {"work area smaller than the panel", std::nullopt, Area{100, 50, 300, 400}, 1, {108, 58}},
        {"icon with a work area smaller than the panel", Area{200, 300, 20, 20}, Area{100, 50, 300, 400}, 1, {108, 58}},
        {"halves round away from zero", Area{-300.5, 0, 1, 10}, Area{-1280, 0, 1280, 1024}, 1, {-480, 18}},
    };
    // Worked case, bottom half at scale 1: W 360, H 580, margin 8; x = 612 − 180 = 432, and above
    // the icon y = 1000 − 8 − 580 = 412. Off the right edge it is held to 3456 − 720 − 16 = 2720.
    // A panel too big for its work area goes to the top-left corner plus the margin, (108, 58).
    for (const Case& c : cases) EXPECT_EQ(place_panel(c.icon, c.work, c.scale), c.expected) << c.name;
}

TEST(PanelPlacement, LineWritesAreasAsRecordsAndTheScaleInShortForm)
{
    // Areas print as records with at least one decimal (2920.0, -1280.25) and the icon as Some or
    // None, while the scale prints in its shortest form (2, 1.5).
    EXPECT_EQ(placement_line({2590, 82}, Area{2920, 0, 60, 48}, Area{0, 66, 3456, 2168}, 2),
              "tovan-panel: placed at 2590,82 px (icon Some(Area { x: 2920.0, y: 0.0, w: 60.0, h: 48.0 }), work area "
              "Area { x: 0.0, y: 66.0, w: 3456.0, h: 2168.0 }, scale 2)\n");
    EXPECT_EQ(
        placement_line({-12, 7}, std::nullopt, Area{-1280.25, 0.1, 1280, 1024}, 1.5),
        "tovan-panel: placed at -12,7 px (icon None, work area Area { x: -1280.25, y: 0.1, w: 1280.0, h: 1024.0 }, "
        "scale 1.5)\n");
}

// The real panel on the fake backend: the Studio's liveness is the test's answer, the main
// window's show is counted, show threads are tracked and the clock is manual.
class PanelTest : public ShellApp {
protected:
    void SetUp() override
    {
        start(4317);
        // PanelState takes its time from the manual clock, which the tests move on to cross the
        // 350 ms hold-off.
        app().manage<PanelState>(clock);
        // The right monitor's work area starts at (1280, 30) and is 1050 high.
        fake->set_monitors({Monitor{"left", {0, 0}, {1280, 1024}, {0, 0}, {1280, 1024}, 1.0},
                            Monitor{"right", {1280, 0}, {1920, 1080}, {1280, 30}, {1920, 1050}, 1.0}});
        // With no icon, the pointer at (1500, 400) puts the panel on the right monitor.
        fake->set_cursor_position({1500, 400});
        show_page("main", main_page);
        PanelDeps deps;
        // Show threads go through the tracker so settle can wait for them and join them.
        deps.start_thread = [this](const std::string&, std::function<void()> body) { threads.spawn(std::move(body)); };
        // studio_question lets a test count or hold up each liveness check before its answer is
        // read.
        deps.studio_is_alive = [this](const AppHandle&) {
            if (studio_question) studio_question();
            return studio_alive.load();
        };
        deps.show_main_window = [this](const AppHandle&) { main_shown.fetch_add(1); };
        // Records each port a navigation handler is built for; the handler returns true for every
        // URL.
        deps.navigation_handler = [this](const AppHandle&, std::uint16_t port) {
            handler_ports.push_back(port);
            return NavigationHandler([](const std::string&) { return true; });
        };
        // Built only once the app is started and PanelState is managed.
        panel.emplace(std::move(deps));
    }
    // Leaves no show thread running past the test.
    void TearDown() override { settle(); }

    // Toggles and waits for the show thread it may start; answers what it wrote to standard error.
    std::string toggle(PanelAnchor anchor = std::nullopt)
    {
        ::testing::internal::CaptureStderr();
        panel->toggle_panel(app(), anchor);
        settle();
        return ::testing::internal::GetCapturedStderr();
    }
    void settle()
    {
        // Pumps the fake's pending work until no tracked thread is running, within wait_limit,
        // then joins them all.
        EXPECT_TRUE(fake->pump_until([this] { return threads.idle(); }, wait_limit));
        threads.join_all();
    }
    bool panel_visible() const { return fake->has_window("panel") && fake->window("panel").visible; }

    ManualClock clock;
    ThreadTracker threads;
    std::atomic<bool> studio_alive{true};
    std::function<void()> studio_question;
    std::atomic<int> main_shown{0};
    std::vector<std::uint16_t> handler_ports;
    std::optional<PanelWindow> panel;
};

TEST_F(PanelTest, FirstToggleBuildsTheHiddenPanelThenPlacesAndShowsIt)
{
    const std::string log = toggle();
    ASSERT_TRUE(fake->has_window("panel"));
    const FakeWindow& window = fake->window("panel");
    const WindowConfig& config = window.spec.config;
    EXPECT_EQ(config.title, "Tovan panel");
    EXPECT_EQ(window.spec.url, panel_page);
    EXPECT_EQ(config.width, 360);
    EXPECT_EQ(config.height, 580);
    // Hidden at first, without frame, fixed in size, always on top, and sharing the main window's
    // web process.
    EXPECT_FALSE(config.resizable || config.minimizable || config.maximizable || config.decorations || config.visible);
    EXPECT_TRUE(config.transparent && config.always_on_top && config.shadow);
    EXPECT_EQ(config.web_process_of, "main");
    EXPECT_EQ(handler_ports, std::vector<std::uint16_t>{4317});

    // The pointer is on the right monitor: its work area's top right corner, 8 px in.
    EXPECT_EQ(log, "tovan-panel: placed at 2832,38 px (icon None, work area Area { x: 1280.0, y: 30.0, w: 1920.0, h: "
                   "1050.0 }, scale 1)\n");
    // 2832 = 1280 + 1920 − 360 − 8, and 38 = 30 + 8.
    EXPECT_EQ(window.position, (PhysicalPosition{2832, 38}));
    EXPECT_TRUE(window.visible);
    EXPECT_TRUE(window.focused);
    // Once shown, the panel calls its page's shown hook if the page defined one.
    EXPECT_EQ(window.scripts.back(), "window.tovanPanelShown&&window.tovanPanelShown()");
    EXPECT_EQ(main_shown.load(), 0);
}

TEST_F(PanelTest, ASecondToggleHidesAndOneWithin350msDoesNotReopen)
{
    toggle();
    ASSERT_TRUE(panel_visible());
    toggle();
    EXPECT_FALSE(panel_visible());
    // 349 ms after the hide is still within the hold-off, so this toggle neither shows nor starts
    // a thread.
    clock.advance(349ms);
    toggle();
    EXPECT_FALSE(panel_visible());
    EXPECT_EQ(threads.started(), 1);
    // At 350 ms the hold-off is over.
    clock.advance(1ms);
    toggle();
    EXPECT_TRUE(panel_visible());
    // Shown again, not built again, and the Studio is not asked again.
    studio_alive = false;
    toggle();
    clock.advance(1s);
    toggle();
    EXPECT_TRUE(panel_visible());
    // Still one panel window: later shows reuse it, even with studio_alive false.
    EXPECT_EQ(fake->window_labels(), (std::vector<std::string>{"main", "panel"}));
    EXPECT_EQ(main_shown.load(), 0);
}

TEST_F(PanelTest, WithoutAStudioOrAWindowTheMainWindowShowsInstead)
{
    studio_alive = false;
    // A dead Studio or a panel that cannot be built each fall back to showing the main window once
    // per toggle.
    toggle();
    EXPECT_FALSE(fake->has_window("panel"));
    EXPECT_EQ(main_shown.load(), 1);

    studio_alive = true;
    fake->fail_window_creation("panel", "no window for you");
    toggle();
    EXPECT_FALSE(fake->has_window("panel"));
    EXPECT_EQ(main_shown.load(), 2);
}

// The panel's page went with the engine process it shares with the main window: the panel hides
// and goes, and the next show builds it afresh, asking about the Studio again as a first show does.
TEST_F(PanelTest, APanelWhosePageEndedIsBuiltAfreshOnItsNextShow)
{
    toggle();
    ASSERT_TRUE(panel_visible());
    std::atomic<int> questions{0};
    studio_question = [&] { questions.fetch_add(1); };

    fake->web_process_ends("panel");
    // discard only asks for a hide; the window is gone after the fake pumps its queued requests.
    panel->discard(app());
    EXPECT_TRUE(fake->window("panel").requests.back() == WindowRequestKind::Hide);
    fake->pump();
    EXPECT_FALSE(fake->has_window("panel"));

    clock.advance(1s);
    toggle();
    EXPECT_TRUE(panel_visible());
    // The rebuild asks about the Studio once and builds a fresh navigation handler for 4317.
    EXPECT_EQ(questions.load(), 1);
    EXPECT_EQ(fake->window_labels(), (std::vector<std::string>{"main", "panel"}));
    EXPECT_EQ(handler_ports, (std::vector<std::uint16_t>{4317, 4317}));
    EXPECT_EQ(fake->window("panel").spec.config.web_process_of, "main");
    EXPECT_EQ(main_shown.load(), 0);
}

TEST_F(PanelTest, TwoShowsBeforeThePanelExistsBuildItOnce)
{
    // The first show to ask about the Studio waits (a little while at most) for a second one to
    // ask too, which only happens when both are about to build the window.
    std::mutex mutex;
    std::condition_variable asked;
    int questions = 0;
    // Each liveness check counts itself and waits up to 500 ms for a second; only one comes, so
    // the first waits the whole 500 ms.
    studio_question = [&] {
        std::unique_lock lock(mutex);
        ++questions;
        asked.notify_all();
        asked.wait_for(lock, 500ms, [&] { return questions >= 2; });
    };
    // Two toggles back to back, before either show thread has built the window.
    panel->toggle_panel(app(), std::nullopt);
    panel->toggle_panel(app(), std::nullopt);
    settle();
    EXPECT_EQ(questions, 1);
    // Both toggles started a show thread, yet only one asked and built.
    EXPECT_EQ(threads.started(), 2);
    EXPECT_EQ(fake->window_labels(), (std::vector<std::string>{"main", "panel"}));
    EXPECT_TRUE(panel_visible());
    EXPECT_EQ(main_shown.load(), 0);
}

TEST_F(PanelTest, TheMenuBarIconOrAnAnchorPutsThePanelUnderIt)
{
    TrayIconConfig tray;
    tray.id = "tovan";
    ASSERT_TRUE(app().create_tray(tray).ok());
    // Tray area at (1000, 0), 24 square: x = 1012 − 180 = 832, and below it y = 24 + 8 = 32.
    fake->set_tray_rect("tovan", Rect{PhysicalPosition{1000, 0}, PhysicalSize{24, 24}});
    EXPECT_EQ(toggle(), "tovan-panel: placed at 832,32 px (icon Some(Area { x: 1000.0, y: 0.0, w: 24.0, h: 24.0 }), "
                        "work area Area { x: 0.0, y: 0.0, w: 1280.0, h: 1024.0 }, scale 1)\n");
    toggle();
    // Past the hold-off. The anchor lies in the bottom half of the right work area, so the panel
    // goes above it: x = 2015 − 180 = 1835, y = 1050 − 8 − 580 = 462.
    clock.advance(1s);
    // A click's anchor in logical points, at the bottom of the right monitor.
    EXPECT_EQ(toggle(Rect{LogicalPosition{2000, 1050}, LogicalSize{30, 30}}),
              "tovan-panel: placed at 1835,462 px (icon Some(Area { x: 2000.0, y: 1050.0, w: 30.0, h: 30.0 }), "
              "work area Area { x: 1280.0, y: 30.0, w: 1920.0, h: 1050.0 }, scale 1)\n");
}

TEST_F(PanelTest, AWindowSystemThatPlacesWindowsItselfIsNamedInThePlacementLine)
{
    // The move fails; the line adds the reason and the panel still shows, always on top.
    fake->fail_request("panel", WindowRequestKind::SetPosition, "A Wayland window cannot place itself.");
    EXPECT_EQ(toggle(),
              "tovan-panel: placed at 2832,38 px (icon None, work area Area { x: 1280.0, y: 30.0, w: 1920.0, h: "
              "1050.0 }, scale 1); not moved there (A Wayland window cannot place itself.): the panel opens "
              "where the window system puts it, asked to stay above other windows\n");
    EXPECT_TRUE(panel_visible());
    EXPECT_TRUE(fake->window("panel").spec.config.always_on_top);
}

TEST_F(PanelTest, NoScreenLeavesThePanelWhereTheSystemPutsIt)
{
    // With no screen the placement is skipped and the panel still shows.
    fake->fail_screen_queries("no screens");
    EXPECT_EQ(toggle(), "tovan-panel: no screen found for the panel; it opens where the system puts it\n");
    EXPECT_TRUE(panel_visible());
}

TEST_F(PanelTest, PanelCommandsAnswerOnlyThePanelPage)
{
    toggle();
    ASSERT_TRUE(panel_visible());
    // Panel commands from the main page are refused and leave the panel as it was.
    expect_reply(call("main", main_page, "tovan_panel_hide"), rejected("Only the Tovan panel can ask this."));
    expect_reply(call("main", main_page, "tovan_panel_open", {{"taskId", "t-1"}}),
                 rejected("Only the Tovan panel can ask this."));
    EXPECT_TRUE(panel_visible());

    expect_reply(call("panel", panel_page, "tovan_panel_hide"), resolved(nullptr));
    EXPECT_FALSE(panel_visible());
    // A hide also holds off the next toggle for 350 ms.
    toggle();
    EXPECT_FALSE(panel_visible());

    // Main is hidden first, so the open must show and focus it.
    fake->set_visible("main", false);
    expect_reply(call("panel", panel_page, "tovan_panel_open", {{"taskId", "task_42-b"}}), resolved(nullptr));
    const FakeWindow& main = fake->window("main");
    EXPECT_TRUE(main.visible && main.focused);
    // The task id goes into the script as a quoted string.
    EXPECT_EQ(main.scripts, (std::vector<std::string>{"window.tovanDesktopHidden=false",
                                                      "window.tovanOpenTask&&window.tovanOpenTask(\"task_42-b\")"}));

    // An id with a space, or no id, only unhides the page; each call adds one script, so 2 + 2 =
    // 4.
    expect_reply(call("panel", panel_page, "tovan_panel_open", {{"taskId", "no spaces"}}), resolved(nullptr));
    expect_reply(call("panel", panel_page, "tovan_panel_open"), resolved(nullptr));
    EXPECT_EQ(main.scripts.size(), 4u);
    EXPECT_EQ(main.scripts.back(), "window.tovanDesktopHidden=false");
}

// The real panel behind the shell's window-event handler.
class PanelEvents : public startup_testing::ShellTest {};

TEST_F(PanelEvents, FocusLossHidesThePanelUnlessADecisionCheckHoldsTheLockAndCloseOnlyHides)
{
    PanelDeps deps;
    // Show threads use the services' spawner, and the Studio is always alive.
    deps.start_thread = services.spawn_thread;
    deps.studio_is_alive = [](const AppHandle&) { return true; };
    // Put into services before start_app, so the shell's window-event handler acts on this panel.
    services.panel = std::make_shared<PanelWindow>(deps);
    ASSERT_TRUE(start_app().ok());
    handle().manage<PanelState>(clock);
    // Each show moves the clock a second on first, past any hold-off.
    auto shown = [&] {
        clock.advance(1s);
        services.panel->toggle(handle(), std::nullopt);
        EXPECT_TRUE(settle());
        return fake->window("panel").visible;
    };
    ASSERT_TRUE(shown());

    // A decision check on another thread holds the lock while its prompt is open.
    startup_testing::HeldDecisionCheck check(handle());
    ASSERT_TRUE(check.wait_until_held());
    // Losing focus while the check holds the lock leaves the panel shown.
    fake->set_focused("panel", false);
    EXPECT_TRUE(fake->window("panel").visible);
    check.release();

    // After the release, focus gained and lost again hides it.
    fake->set_focused("panel", true);
    fake->set_focused("panel", false);
    EXPECT_FALSE(fake->window("panel").visible);

    ASSERT_TRUE(shown());
    // A close request hides the panel but keeps the window.
    fake->request_close("panel");
    EXPECT_TRUE(fake->has_window("panel"));
    EXPECT_FALSE(fake->window("panel").visible);
}

} // namespace
} // namespace tovan::testing
