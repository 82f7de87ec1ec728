// The application's facilities on the GTK backend: global shortcuts reach the handler given to
// the application builder, and notifications reach the desktop's daemon.

#include "gtk_app_fixture.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace tovan::test {
namespace {

using namespace std::chrono_literals;

class GtkFacilities : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        AppBuilder builder;
        builder.notifications().global_shortcuts(
            [this](const AppHandle&, const ShortcutEvent& event) { shortcut_events.push_back(event); });
        start(std::move(builder));
    }

    std::vector<ShortcutEvent> shortcut_events;
};

TEST_F(GtkFacilities, ShortcutPressAndReleaseReachTheHandler)
{
    TOVAN_REQUIRE_X11("the global shortcuts here are X11 key grabs.");
    // Any order of modifiers is read; the canonical text is what is reported.
    ASSERT_TRUE(handle().register_shortcut("Alt+Ctrl+KeyJ"));
    EXPECT_TRUE(handle().is_shortcut_registered("Ctrl+Alt+KeyJ"));
    Result<ProgramRun> pressed = run_program({"xdotool", "keydown", "ctrl+alt+j"}, 10s);
    Result<ProgramRun> released = run_program({"xdotool", "keyup", "j", "alt", "ctrl"}, 10s);
    ASSERT_TRUE(pressed && released);
    ASSERT_TRUE(pump_until([&] { return shortcut_events.size() == 2; }, contract::WAIT));
    EXPECT_EQ(shortcut_events[0].shortcut, "Ctrl+Alt+KeyJ");
    EXPECT_EQ(shortcut_events[0].state, ShortcutState::Pressed);
    EXPECT_EQ(shortcut_events[1].shortcut, "Ctrl+Alt+KeyJ");
    EXPECT_EQ(shortcut_events[1].state, ShortcutState::Released);

    ASSERT_TRUE(handle().unregister_shortcut("Ctrl+Alt+KeyJ"));
    EXPECT_FALSE(handle().is_shortcut_registered("Ctrl+Alt+KeyJ"));
}

TEST_F(GtkFacilities, AShortcutAnotherApplicationHoldsIsNotRegistered)
{
    TOVAN_REQUIRE_X11("the global shortcuts here are X11 key grabs.");
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    ShortcutRegistration registered = handle().register_shortcut("Ctrl+Alt+KeyK");
    XCloseDisplay(other);
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().kind, ShortcutFailure::Taken);
    EXPECT_EQ(registered.error().message, "The shortcut Ctrl+Alt+KeyK is already used by another application.");
    EXPECT_FALSE(handle().is_shortcut_registered("Ctrl+Alt+KeyK"));
}

TEST_F(GtkFacilities, NotificationReachesTheDaemon)
{
    Result<BackgroundProgram> dunst =
        BackgroundProgram::start_service({"dunst"}, "org.freedesktop.Notifications", contract::WAIT);
    ASSERT_TRUE(dunst) << dunst.error();
    std::string title = "Facility " + std::to_string(getpid());
    Status shown = handle().show_notification(Notification{title, std::string("From the application")});
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(run_program({"dunstctl", "close-all"}, 10s));
    std::string history;
    poll_until(
        [&] {
            Result<ProgramRun> listed = run_program({"dunstctl", "history"}, 10s);
            history = listed ? listed->output : "";
            return history.find(title) != std::string::npos;
        },
        contract::WAIT);
    EXPECT_NE(history.find("\"" + title + "\""), std::string::npos) << history;
}

// The desktop knows the windows by the application's id: GTK names X11 windows' class after the
// program name and class, and Wayland windows' application id after the program name. People
// read the application's name.
TEST(GtkBackendName, TheApplicationIdNamesTheWindowsForTheDesktop)
{
    TOVAN_REQUIRE_DISPLAY();
    Result<std::unique_ptr<GtkBackend>> backend = GtkBackend::create(
        {.ephemeral_web_data = true, .application_id = "app.tovan.test", .application_name = "Tovan Test"});
    ASSERT_TRUE(backend) << backend.error();
    EXPECT_STREQ(g_get_prgname(), "app.tovan.test");
    EXPECT_STREQ(gdk_get_program_class(), "app.tovan.test");
    // The name people read stays the product's, not the id.
    EXPECT_STREQ(g_get_application_name(), "Tovan Test");
}

} // namespace
} // namespace tovan::test
