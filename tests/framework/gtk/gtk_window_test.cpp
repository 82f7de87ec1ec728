// Window settings and requests that only the real window system can answer.

#include "gtk_app_fixture.h"

#include <gdk/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace tovan::test {
namespace {

using namespace std::chrono_literals;

// SetUp installs a window-event handler before the application starts. The handler records each
// event with its window's label. While keep_open is true, it also prevents every close that is
// requested.
class GtkWindows : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        AppBuilder builder;
        builder.on_window_event([this](const Window& window, WindowEvent& event) {
            events.push_back({window.label(), event});
            // keep_open is read when the event arrives, so a test changes it just before it closes
            // a window.
            if (event.kind == WindowEventKind::CloseRequested && keep_open) event.prevent_close();
        });
        start(std::move(builder));
    }

    GtkWidget* native(const std::string& label) const { return driver.backend().native_window(label); }

    // A linear search over the recorded events. A focused of nullopt matches events with either
    // focus value.
    bool saw(const std::string& label, WindowEventKind kind, std::optional<bool> focused = std::nullopt) const
    {
        for (const auto& [window, event] : events) {
            if (window == label && event.kind == kind && (!focused || event.focused == *focused)) return true;
        }
        return false;
    }

    std::vector<std::pair<std::string, WindowEvent>> events;
    bool keep_open = false;
};

TEST_F(GtkWindows, FocusChangesReachTheWindowEventHandler)
{
    Window first = build(config("first"));
    Window second = build(config("second"));
    ASSERT_TRUE(first.set_focus());
    ASSERT_TRUE(pump_until([&] { return saw("first", WindowEventKind::Focused, true); }, contract::WAIT));
    ASSERT_TRUE(second.set_focus());
    ASSERT_TRUE(pump_until([&] { return saw("second", WindowEventKind::Focused, true); }, contract::WAIT));
    // When the second window takes the focus, the first must report Focused with focused set to
    // false.
    EXPECT_TRUE(pump_until([&] { return saw("first", WindowEventKind::Focused, false); }, contract::WAIT));
    // Each value_or default is the opposite of the expected value, so a failed read also fails the
    // check.
    EXPECT_EQ(first.is_focused().value_or(true), false);
    EXPECT_EQ(second.is_focused().value_or(false), true);
}

TEST_F(GtkWindows, HiddenWindowCannotTakeTheFocus)
{
    WindowConfig hidden = config("hidden");
    hidden.visible = false;
    Window window = build(hidden);
    // Asking a hidden window to take the focus fails, and the error message names the window's
    // label.
    Status focused = window.set_focus();
    ASSERT_FALSE(focused);
    EXPECT_EQ(focused.error(), "The window \"hidden\" is hidden and cannot take the focus.");
}

TEST_F(GtkWindows, ResizingReportsTheNewOuterSize)
{
    Window window = build(config("main"));
    // The inner size settles asynchronously, so the outer size is read only once the inner size is
    // 640×480.
    ASSERT_TRUE(window.set_size({640, 480}));
    ASSERT_TRUE(pump_until(
        [&] {
            return window.inner_size().value_or(PhysicalSize{}) == PhysicalSize{640, 480};
        },
        contract::WAIT));
    // Without a window manager X11 has no frame; under Wayland GTK draws a title bar, which the
    // outer size counts.
    PhysicalSize outer = window.outer_size().value_or(PhysicalSize{});
    EXPECT_EQ(outer.width, 640u);
    if (on_x11())
        EXPECT_EQ(outer.height, 480u);
    else
        EXPECT_GT(outer.height, 480u);
    // The Resized event carries the outer size, so the test waits for one that matches the outer
    // size it read.
    EXPECT_TRUE(pump_until(
        [&] {
            for (const auto& [label, event] : events) {
                if (event.kind == WindowEventKind::Resized && event.size == outer) return true;
            }
            return false;
        },
        contract::WAIT));
}

// Without a window manager there is no frame; the test publishes one the way a window manager
// does once it has framed the window.
TEST_F(GtkWindows, OuterSizeCountsTheFrameOfTheWindowManager)
{
    TOVAN_REQUIRE_X11("a window manager's frame is an X11 window property (the title bar GTK draws under Wayland is "
                      "counted in MainWindowFit).");
    Window window = build(config("main"));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(native("main")); }, contract::WAIT));
    ASSERT_TRUE(window.set_size({640, 480}));
    ASSERT_TRUE(pump_until(
        [&] {
            return window.inner_size().value_or(PhysicalSize{}) == PhysicalSize{640, 480};
        },
        contract::WAIT));
    EXPECT_EQ(window.outer_size().value_or(PhysicalSize{}), (PhysicalSize{640, 480}));

    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // Format 32 properties are passed to Xlib as longs. The outer size grows by 3 + 5 = 8 in width
    // and by 20 + 4 = 24 in height, so 640×480 becomes 648×504.
    long sides[] = {3, 5, 20, 4}; // left, right, top, bottom
    XChangeProperty(display, GDK_WINDOW_XID(gtk_widget_get_window(native("main"))),
                    XInternAtom(display, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(sides), 4);
    // XSync makes the X server hold the property before the read. No events are pumped in between,
    // so the outer size has to come from the property as it is at that moment.
    XSync(display, False);
    EXPECT_EQ(window.outer_size().value_or(PhysicalSize{}), (PhysicalSize{648, 504}));
    EXPECT_EQ(window.inner_size().value_or(PhysicalSize{}), (PhysicalSize{640, 480}));
}

TEST_F(GtkWindows, MinimumSizeHolds)
{
    TOVAN_REQUIRE_X11("GTK 3 applies a minimum size to the window with the shadow and title bar it draws, so the "
                      "contents may end that much smaller.");
    WindowConfig sized = config("main");
    sized.min_width = 300;
    sized.min_height = 250;
    Window window = build(sized);
    // The request is below the minimum of 300×250. After the pause, the window must still be at
    // least that large.
    ASSERT_TRUE(window.set_size({100, 100}));
    pump_for(300ms);
    PhysicalSize size = window.outer_size().value_or(PhysicalSize{});
    EXPECT_GE(size.width, 300u);
    EXPECT_GE(size.height, 250u);
}

TEST_F(GtkWindows, SettingsReachTheNativeWindow)
{
    WindowConfig panel = config("panel");
    panel.decorations = false;
    panel.transparent = true;
    panel.resizable = false;
    panel.visible = false;
    build(panel);
    GtkWidget* window = native("panel");
    EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(window)));
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
    EXPECT_FALSE(gtk_widget_get_mapped(window));
    // An RGBA visual only where a compositor can show it; a plain X server draws it black.
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window));
    // The visual has a depth of 32, which carries alpha, exactly when the screen is composited.
    EXPECT_EQ(gdk_visual_get_depth(gtk_widget_get_visual(window)) == 32, composited);
    GdkRGBA background{};
    webkit_web_view_get_background_color(view("panel"), &background);
    // A transparent window gives its web view a background whose alpha is zero.
    EXPECT_EQ(background.alpha, 0.0);
    // A hidden window still loads its page.
    EXPECT_TRUE(pump_until([&] { return finished_loading("panel", contract::FIRST_PAGE); }, contract::WAIT));
}

TEST_F(GtkWindows, CenteredWindowSitsInTheMiddleOfItsMonitor)
{
    TOVAN_REQUIRE_X11("the compositor places windows itself.");
    WindowConfig centred = config("main");
    centred.center = true;
    build(centred);
    Result<std::optional<Monitor>> monitor = handle().primary_monitor();
    ASSERT_TRUE(monitor && *monitor);
    int x = 0;
    int y = 0;
    ASSERT_TRUE(poll_until(
        [&] {
            gdk_window_get_origin(gtk_widget_get_window(native("main")), &x, &y);
            // The window reports an origin of (0, 0) until it has been placed, so the test polls
            // until the origin moves.
            return x != 0 || y != 0;
        },
        contract::WAIT));
    // The expected origin takes the window as 400×300. On a 1024×768 monitor it is ((1024 − 400) /
    // 2, (768 − 300) / 2) = (312, 234).
    EXPECT_EQ(x, (static_cast<int>((*monitor)->size.width) - 400) / 2);
    EXPECT_EQ(y, (static_cast<int>((*monitor)->size.height) - 300) / 2);
}

TEST_F(GtkWindows, CloseRequestCanBePreventedOrDestroysTheWindow)
{
    build(config("kept"));
    build(config("closed"));
    // With keep_open set, closing "kept" reports CloseRequested, and the window stays both
    // registered and visible.
    keep_open = true;
    gtk_window_close(GTK_WINDOW(native("kept")));
    ASSERT_TRUE(pump_until([&] { return saw("kept", WindowEventKind::CloseRequested); }, contract::WAIT));
    EXPECT_TRUE(handle().get_window("kept"));
    EXPECT_TRUE(gtk_widget_get_visible(native("kept")));

    // With keep_open cleared, the close goes ahead. "closed" reports Destroyed, the handle no
    // longer finds it, and the backend has no native window for it.
    keep_open = false;
    gtk_window_close(GTK_WINDOW(native("closed")));
    ASSERT_TRUE(pump_until([&] { return saw("closed", WindowEventKind::Destroyed); }, contract::WAIT));
    EXPECT_FALSE(handle().get_window("closed"));
    EXPECT_EQ(native("closed"), nullptr);
}

TEST_F(GtkWindows, MonitorsAreTheScreensInPhysicalPixels)
{
    TOVAN_REQUIRE_X11("the screen's size to compare with is read from X11 here.");
    Window window = build(config("main"));
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const auto screen_width = static_cast<uint32_t>(DisplayWidth(display, DefaultScreen(display)));
    const auto screen_height = static_cast<uint32_t>(DisplayHeight(display, DefaultScreen(display)));
    Result<std::optional<Monitor>> primary = handle().primary_monitor();
    ASSERT_TRUE(primary && *primary);
    EXPECT_EQ((*primary)->position, (PhysicalPosition{0, 0}));
    EXPECT_EQ((*primary)->size, (PhysicalSize{screen_width, screen_height}));
    EXPECT_EQ((*primary)->scale_factor, 1.0);
    // No panel reserves space on this screen.
    EXPECT_EQ((*primary)->work_area_size, (*primary)->size);

    Result<std::optional<Monitor>> current = window.current_monitor();
    ASSERT_TRUE(current && *current);
    EXPECT_EQ(**current, **primary);
    Result<std::optional<Monitor>> inside = handle().monitor_from_point(10, 10);
    ASSERT_TRUE(inside && *inside);
    EXPECT_EQ(**inside, **primary);
    // A point outside every monitor is not an error: the result succeeds and holds no monitor.
    Result<std::optional<Monitor>> outside = handle().monitor_from_point(-5, screen_height + 5.0);
    ASSERT_TRUE(outside);
    EXPECT_FALSE(*outside);
    EXPECT_EQ(window.scale_factor().value_or(0), 1.0);
}

TEST_F(GtkWindows, CursorPositionFollowsThePointer)
{
    TOVAN_REQUIRE_X11("a Wayland client learns where the pointer is only over its own windows.");
    Result<ProgramRun> moved = run_program({"xdotool", "mousemove", "123", "234"}, 10s);
    ASSERT_TRUE(moved && moved->exit_status == 0);
    Result<PhysicalPoint> position = fail("not read");
    // The pointer moves asynchronously to xdotool's request, so the position is polled until it
    // matches.
    poll_until(
        [&] {
            position = handle().cursor_position();
            return position && *position == PhysicalPoint{123, 234};
        },
        contract::WAIT);
    ASSERT_TRUE(position) << position.error();
    EXPECT_EQ(*position, (PhysicalPoint{123, 234}));
}

TEST_F(GtkWindows, ThemeIsGtksDarkPreferenceAndThePageSeesIt)
{
    Window window = loaded_window(config("main"), contract::FIRST_PAGE);
    // Asks the page itself, so the check covers the theme reaching the web engine and not only the
    // GTK setting.
    auto page_prefers_dark = [&] {
        Result<nlohmann::json> dark =
            call_in_page(view("main"), "return matchMedia('(prefers-color-scheme: dark)').matches;", {});
        return dark && *dark == true;
    };
    ASSERT_TRUE(window.set_theme(Theme::Dark));
    EXPECT_EQ(window.theme().value_or(Theme::Light), Theme::Dark);
    EXPECT_TRUE(poll_until(page_prefers_dark, contract::WAIT));
    // Clearing the theme returns to GTK's own preference, which is light on this display.
    ASSERT_TRUE(window.set_theme(std::nullopt));
    EXPECT_EQ(window.theme().value_or(Theme::Dark), Theme::Light);
    EXPECT_TRUE(poll_until([&] { return !page_prefers_dark(); }, contract::WAIT));
}

TEST_F(GtkWindows, BackgroundThrottlingReachesTheEngine)
{
    struct Case {
        const char* label;
        BackgroundThrottling throttling;
        bool timers_throttled;
        bool animations_suspended;
    } cases[] = {
        {"disabled", BackgroundThrottling::Disabled, false, false},
        {"throttle", BackgroundThrottling::Throttle, true, false},
        {"suspend", BackgroundThrottling::Suspend, true, true},
    };
    for (const Case& c : cases) {
        WindowConfig window = config(c.label);
        window.background_throttling = c.throttling;
        build(window);
        WebKitSettings* settings = webkit_web_view_get_settings(view(c.label));
        // Features are matched by their identifier. operator[] reads a missing identifier as
        // false.
        std::map<std::string, bool> enabled;
        WebKitFeatureList* features = webkit_settings_get_all_features();
        for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
            WebKitFeature* feature = webkit_feature_list_get(features, i);
            enabled[webkit_feature_get_identifier(feature)] = webkit_settings_get_feature_enabled(settings, feature);
        }
        webkit_feature_list_unref(features);
        EXPECT_EQ(enabled["HiddenPageDOMTimerThrottling"], c.timers_throttled) << c.label;
        EXPECT_EQ(enabled["HiddenPageCSSAnimationSuspension"], c.animations_suspended) << c.label;
    }
}

TEST_F(GtkWindows, APagesWindowCloseClosesTheWindowItOpened)
{
    std::optional<Window> main = main_with_popup();
    ASSERT_TRUE(main);
    // The close runs from a timer, so the script returns true before its window goes away.
    ASSERT_TRUE(call_in_page(view("popup-1"), "setTimeout(() => window.close()); return true;", {}));
    EXPECT_TRUE(pump_until([&] { return !handle().get_window("popup-1"); }, contract::WAIT)) << "the window stayed";
    EXPECT_TRUE(saw("popup-1", WindowEventKind::CloseRequested));
    EXPECT_TRUE(handle().get_window("main"));
}

TEST_F(GtkWindows, BadgeCountIsUnsupported)
{
    Window window = build(config("main"));
    // The same error comes both for setting a count and for clearing it with nullopt.
    for (std::optional<int64_t> count : {std::optional<int64_t>(3), std::optional<int64_t>()}) {
        Status set = window.set_badge_count(count);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error(), "Launcher badges are not supported on this desktop.");
    }
}

} // namespace
} // namespace tovan::test
