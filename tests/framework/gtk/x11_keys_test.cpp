/*
 * Tests that canonical shortcut texts parse into X11 keysyms and modifier masks, and tests
 * X11KeyGrabber against a live X server. xdotool, run as a child program, injects the key events.
 * The grabber's handler appends each report to a KeyLog, and the tests pump the event loop until
 * enough reports arrive or five seconds pass. OtherClient opens a second display connection to
 * take grabs of its own, so conflicts and the release of a key after an ungrab can be observed.
 * Each fixture test is skipped when the display is not X11.
 */
#include "framework/gtk/x11_keys.h"
#include "gtk_test_support.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace tovan {
namespace {

using namespace std::chrono_literals;

TEST(X11Combo, CanonicalTextsMapToKeysymsAndModifiers)
{
    // Expected values use Xlib's own constants: Alt is Mod1Mask and Super is Mod4Mask.
    struct Case {
        const char* text;
        unsigned long keysym;
        unsigned int modifiers;
    } cases[] = {
        {"Ctrl+Alt+KeyZ", XK_z, ControlMask | Mod1Mask},
        {"Shift+Super+Digit3", XK_3, ShiftMask | Mod4Mask},
        {"Alt+F12", XK_F12, Mod1Mask},
        {"Ctrl+F24", XK_F24, ControlMask},
        {"Ctrl+Alt+Shift+Super+KeyA", XK_a, ControlMask | Mod1Mask | ShiftMask | Mod4Mask},
        {"Ctrl+PageUp", XK_Page_Up, ControlMask},
        {"Ctrl+Quote", XK_apostrophe, ControlMask},
        {"Ctrl+Alt+Space", XK_space, ControlMask | Mod1Mask},
    };
    for (const Case& c : cases) {
        Result<X11Combo> combo = parse_x11_combo(c.text);
        ASSERT_TRUE(combo) << c.text << ": " << combo.error();
        EXPECT_EQ(combo->keysym, c.keysym) << c.text;
        EXPECT_EQ(combo->modifiers, c.modifiers) << c.text;
    }
}

TEST(X11Combo, NonCanonicalTextsAreRefused)
{
    // Modifiers must come in the order Ctrl, Alt, Shift, Super, each only once. Keys need full
    // names such as KeyZ, function keys run from F1 to F24 with no leading zero, and case matters.
    for (const char* text : {"Alt+Ctrl+KeyZ", "Ctrl+Ctrl+KeyZ", "Ctrl+KeyZZ", "Ctrl+F25", "Ctrl+F0", "Ctrl+F07",
                             "Ctrl+", "Meta+KeyA", "Ctrl+z", "ctrl+KeyZ", ""}) {
        EXPECT_FALSE(parse_x11_combo(text)) << text;
    }
}

// Records what the grabber reports.
struct KeyLog {
    std::vector<std::pair<std::string, KeyTransition>> events;
    X11KeyGrabber::Handler handler()
    {
        // Captures this, so the log must outlive the grabber that holds the handler; m_log is
        // declared before m_grabber and is therefore destroyed after it.
        return [this](const std::string& shortcut, KeyTransition transition) {
            events.emplace_back(shortcut, transition);
        };
    }
};

void xdotool(std::vector<std::string> args)
{
    // The tool's name goes first to form the whole command line, and a nonzero exit fails the test
    // at once.
    args.insert(args.begin(), "xdotool");
    Result<test::ProgramRun> run = test::run_program(args, 10s);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_status, 0);
}

class X11KeyGrabberTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOVAN_REQUIRE_X11("key grabs are X11's.");
        auto grabber = X11KeyGrabber::create(m_log.handler());
        ASSERT_TRUE(grabber) << grabber.error();
        m_grabber = std::move(*grabber);
    }

    bool wait_for_events(std::size_t count)
    {
        // Pumps the event loop until count reports are logged, and returns false if five seconds
        // pass first.
        return test::pump_until([&] { return m_log.events.size() >= count; }, 5s);
    }

    KeyLog m_log;
    std::unique_ptr<X11KeyGrabber> m_grabber;
};

using Events = std::vector<std::pair<std::string, KeyTransition>>;

TEST_F(X11KeyGrabberTest, ReportsPressAndReleaseOfAGrabbedShortcut)
{
    ASSERT_TRUE(m_grabber->grab("Ctrl+Alt+KeyZ"));
    xdotool({"keydown", "ctrl+alt+z"});
    ASSERT_TRUE(wait_for_events(1)) << "no press reported";
    // Let go of the modifiers first: the release still belongs to the shortcut.
    xdotool({"keyup", "ctrl+alt"});
    xdotool({"keyup", "z"});
    ASSERT_TRUE(wait_for_events(2)) << "no release reported";
    EXPECT_EQ(m_log.events,
              (Events{{"Ctrl+Alt+KeyZ", KeyTransition::Pressed}, {"Ctrl+Alt+KeyZ", KeyTransition::Released}}));
}

TEST_F(X11KeyGrabberTest, HoldingTheKeyReportsOnePressAndOneRelease)
{
    ASSERT_TRUE(m_grabber->grab("Ctrl+Alt+KeyX"));
    xdotool({"keydown", "ctrl+alt+x"});
    // Longer than the server's auto-repeat delay, so repeats would have arrived.
    test::pump_for(1200ms);
    // Here the key is released before its modifiers, the opposite of the order in the test above.
    xdotool({"keyup", "x", "ctrl", "alt"});
    ASSERT_TRUE(wait_for_events(2));
    // A short extra pump lets any late repeat or second release arrive before the log is compared.
    test::pump_for(100ms);
    EXPECT_EQ(m_log.events,
              (Events{{"Ctrl+Alt+KeyX", KeyTransition::Pressed}, {"Ctrl+Alt+KeyX", KeyTransition::Released}}));
}

TEST_F(X11KeyGrabberTest, ShortcutIsReportedWithCapsLockOn)
{
    ASSERT_TRUE(m_grabber->grab("Ctrl+Alt+KeyC"));
    // With Caps Lock on, the lock modifier is added to the key's state, so the press is seen only
    // if the grab also covers that variant. The later tap turns Caps Lock off again for the tests
    // that follow.
    xdotool({"key", "Caps_Lock"});
    xdotool({"keydown", "ctrl+alt+c"});
    xdotool({"keyup", "c", "ctrl", "alt"});
    xdotool({"key", "Caps_Lock"});
    ASSERT_TRUE(wait_for_events(2)) << "the Caps Lock variant was not grabbed";
    EXPECT_EQ(m_log.events,
              (Events{{"Ctrl+Alt+KeyC", KeyTransition::Pressed}, {"Ctrl+Alt+KeyC", KeyTransition::Released}}));
}

// A second connection to the display stands for another application.
class OtherClient {
public:
    OtherClient() : m_display(XOpenDisplay(nullptr)) {}
    ~OtherClient()
    {
        if (m_display) XCloseDisplay(m_display);
    }
    // Answers whether the grab succeeded.
    bool grab(unsigned long keysym, unsigned int modifiers)
    {
        // The unary plus turns the captureless lambda into the function pointer Xlib needs, which
        // is why the error code travels through a static.
        XErrorHandler previous = XSetErrorHandler(+[](Display*, XErrorEvent* event) {
            s_error = event->error_code;
            return 0;
        });
        s_error = 0;
        XGrabKey(m_display, XKeysymToKeycode(m_display, keysym), modifiers, DefaultRootWindow(m_display), False,
                 GrabModeAsync, GrabModeAsync);
        // XSync waits for the server, so an error from the grab reaches the handler before the
        // previous handler is put back.
        XSync(m_display, False);
        XSetErrorHandler(previous);
        return s_error == 0;
    }

private:
    static inline int s_error = 0;
    Display* m_display;
};

TEST_F(X11KeyGrabberTest, ShortcutHeldByAnotherClientFailsToRegister)
{
    OtherClient other;
    ASSERT_TRUE(other.grab(XK_q, ControlMask | Mod1Mask));
    // Status is the project's result type; the Xlib macro of that name was undefined after the
    // headers.
    Status grabbed = m_grabber->grab("Ctrl+Alt+KeyQ");
    ASSERT_FALSE(grabbed);
    EXPECT_EQ(grabbed.error(), "The shortcut Ctrl+Alt+KeyQ is already used by another application.");
    EXPECT_FALSE(m_grabber->is_grabbed("Ctrl+Alt+KeyQ"));
}

TEST_F(X11KeyGrabberTest, UngrabbingReleasesTheKeyForOthers)
{
    ASSERT_TRUE(m_grabber->grab("Ctrl+Alt+KeyU"));
    // Each temporary OtherClient opens and closes its own connection, so its grab ends with it.
    EXPECT_FALSE(OtherClient().grab(XK_u, ControlMask | Mod1Mask));
    ASSERT_TRUE(m_grabber->ungrab("Ctrl+Alt+KeyU"));
    EXPECT_TRUE(OtherClient().grab(XK_u, ControlMask | Mod1Mask));
    EXPECT_FALSE(m_grabber->ungrab("Ctrl+Alt+KeyU"));
}

TEST_F(X11KeyGrabberTest, RegisteringTwiceOrAnUnknownTextFails)
{
    ASSERT_TRUE(m_grabber->grab("Ctrl+Alt+KeyV"));
    EXPECT_FALSE(m_grabber->grab("Ctrl+Alt+KeyV"));
    // Hyper is not one of the accepted modifiers.
    EXPECT_FALSE(m_grabber->grab("Ctrl+Hyper+KeyV"));
}

} // namespace
} // namespace tovan
