/*
 * Tests how the main window, its popups and the panel decide where their pages may go, with the
 * real handlers on the fake backend of the ShellApp fixture. Each test builds one window through
 * WindowBuilder, drives page navigations and window opens through `fake`, and checks three
 * outcomes: whether the page loaded, which windows exist, and which addresses reached the browser.
 * Browser opens are counted by reading the open log named in TOVAN_DESKTOP_OPEN_LOG. Popup
 * watchdogs sleep on one ManualClock shared by every test, so a test counts sleepers relative to
 * the number already there.
 */
#include "main/navigation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell_app.h"

namespace tovan::testing {
namespace {

namespace fs = std::filesystem;

// The Studio's port, given to every handler; 4318 in the cases below stands for any other port.
constexpr std::uint16_t port = 4317;
constexpr const char* studio_page = "http://127.0.0.1:4317/";

// Watchdog threads keep waiting on the clock after a test ends, so it lives as long as the
// process does.
ManualClock& watchdog_clock()
{
    // Made with new and never deleted, so no destructor runs at process exit while a watchdog
    // thread may still be sleeping on it, as would happen with a plain static object.
    static ManualClock& clock = *new ManualClock();
    return clock;
}

// Browser opens are read back from the open log, which the environment points at before the
// application (and any thread) exists.
class Navigation : public ShellApp {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run side by side from sharing one log, and the
        // remove drops a log left behind by an earlier run.
        m_log = fs::temp_directory_path() / ("tovan-nav-" + std::to_string(::getpid()) + ".log");
        fs::remove(m_log);
        ::setenv("TOVAN_DESKTOP_OPEN_LOG", m_log.c_str(), 1);
        start(port);
    }
    void TearDown() override
    {
        ::unsetenv("TOVAN_DESKTOP_OPEN_LOG");
        // Removed again so an absent log reads as no opens for the next test.
        fs::remove(m_log);
    }

    std::vector<std::string> opened() const
    {
        // If no open was logged the file does not exist, the stream fails and the answer is an
        // empty list.
        std::ifstream in(m_log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    void build_main()
    {
        WindowConfig config;
        config.label = "main";
        config.url = studio_page;
        // The new-window handler gets the shared watchdog clock, which
        // AnUnsettledPopupIsClosedAfterTwoMinutes advances by hand.
        Result<Window> built = WindowBuilder(app(), config)
                                   .on_navigation(main_navigation_handler(port))
                                   .on_new_window(main_new_window_handler(app(), port, watchdog_clock()))
                                   .build();
        ASSERT_TRUE(built.ok()) << built.error();
    }

    void build_panel()
    {
        WindowConfig config;
        config.label = "panel";
        config.url = "http://127.0.0.1:4317/panel";
        // Each callback appends its step name when the handler calls it, so a test can check both
        // which steps ran and their order.
        auto record = [this](std::string step) { return [this, step](const AppHandle&) { steps.push_back(step); }; };
        Result<Window> built =
            WindowBuilder(app(), config)
                .on_navigation(panel_navigation_handler(app(), record("hide panel"), record("show main"), port))
                .on_new_window(deny_new_window_handler(port))
                .build();
        ASSERT_TRUE(built.ok()) << built.error();
    }

    // The label the next popup gets.
    std::string next_popup() { return next_popup_label(app()); }

    bool closes(const std::string& label)
    {
        // Closing may be left as work for the main loop, so the fake's loop is pumped until the
        // window is gone or wait_limit passes.
        return fake->pump_until([&] { return !fake->has_window(label); }, wait_limit);
    }

    fs::path m_log;
    std::vector<std::string> steps;
};

TEST_F(Navigation, MainWindowLoadsInsidePagesAndSendsBrowserPagesAway)
{
    build_main();
    struct Case {
        const char* url;
        bool loads;
        bool to_browser;
    } cases[] = {
        {"http://127.0.0.1:4317/settings", true, false},
        {"about:blank", true, false},
        {"https://example.org/page", false, true},
        {"mailto:someone", false, true},
        {"http://127.0.0.1:4317/Checkout/plan", false, true},
        // Not the address the Studio proved itself at: another program may answer there.
        {"http://[::1]:4317/", false, false},
        {"http://localhost:4317/", false, false},
        {"http://LOCALHOST:4317/Checkout/plan", false, false},
        {"ftp://example.org/", false, false},
        {"file:///etc/passwd", false, false},
        {"http://127.0.0.1:4318/", false, false},
        {"https://localhost:4317/", false, false},
        {"not a url", false, false},
    };
    for (const Case& c : cases) {
        // A refused navigation must leave the window's address as it was.
        std::string before = fake->window("main").url;
        size_t opened_before = opened().size();
        EXPECT_EQ(fake->page_navigates("main", c.url), c.loads) << c.url;
        EXPECT_EQ(fake->window("main").url, c.loads ? std::string(c.url) : before) << c.url;
        // The count is checked per case, so an unexpected open is reported with its own URL.
        EXPECT_EQ(opened().size(), opened_before + (c.to_browser ? 1 : 0)) << c.url;
    }
    EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.org/page", "mailto:someone",
                                                  "http://127.0.0.1:4317/Checkout/plan"}));
}

TEST_F(Navigation, WindowOpenOfAnOutsideAddressOpensTheBrowserOnceAndNoWindow)
{
    build_main();
    std::vector<std::string> before = fake->window_labels();
    EXPECT_EQ(fake->page_opens_window("main", "https://example.org"), std::nullopt);
    EXPECT_EQ(fake->page_opens_window("main", "file:///tmp/x"), std::nullopt);
    EXPECT_EQ(fake->window_labels(), before);
    EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/"});
}

TEST_F(Navigation, WindowOpenOfAnInsideAddressMakesNumberedPopups)
{
    build_main();
    // Read before the open, so the test knows which label the popup must get.
    std::string first = next_popup();
    std::optional<std::string> popup =
        fake->page_opens_window("main", "http://127.0.0.1:4317/tasks/1", LogicalSize{500, 400});
    ASSERT_EQ(popup, first);

    const FakeWindow& window = fake->window(first);
    EXPECT_EQ(window.spec.config.title, "Tovan");
    EXPECT_EQ(window.spec.config.width, 500);
    EXPECT_EQ(window.spec.config.height, 400);
    EXPECT_EQ(window.opener_label, "main");
    // The popup first loads about:blank and then the requested address, and both steps are
    // allowed.
    ASSERT_EQ(window.navigations.size(), 2u);
    EXPECT_EQ(window.navigations[0].url, "about:blank");
    EXPECT_TRUE(window.navigations[0].allowed);
    EXPECT_EQ(window.navigations[1].url, "http://127.0.0.1:4317/tasks/1");
    EXPECT_TRUE(window.navigations[1].allowed);
    EXPECT_EQ(window.url, "http://127.0.0.1:4317/tasks/1");
    EXPECT_NE(std::find(window.requests.begin(), window.requests.end(), WindowRequestKind::Show),
              window.requests.end());
    EXPECT_NE(std::find(window.requests.begin(), window.requests.end(), WindowRequestKind::SetFocus),
              window.requests.end());

    std::string second = next_popup();
    EXPECT_NE(second, first);
    // A blank popup also takes the next numbered label.
    EXPECT_EQ(fake->page_opens_window("main", "about:blank"), second);
}

TEST_F(Navigation, InsidePopupThenNavigatesLikeTheMainWindow)
{
    build_main();
    std::optional<std::string> popup = fake->page_opens_window("main", "http://127.0.0.1:4317/a");
    ASSERT_TRUE(popup);
    EXPECT_TRUE(fake->page_navigates(*popup, "http://127.0.0.1:4317/b"));
    EXPECT_FALSE(fake->page_navigates(*popup, "http://localhost:4317/b"));
    EXPECT_FALSE(fake->page_navigates(*popup, "https://example.org/c"));
    EXPECT_TRUE(fake->page_navigates(*popup, "tovan://localhost/index.html"));
    EXPECT_TRUE(fake->has_window(*popup));
    EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/c"});
}

// A page that opens a blank popup and then sends it to an outside address: the address reaches
// the browser exactly once, however often the page retries, and the popup goes away.
TEST_F(Navigation, PopupSentOutsideOpensTheBrowserOnceAndCloses)
{
    build_main();
    std::optional<std::string> popup = fake->page_opens_window("main", "about:blank");
    ASSERT_TRUE(popup);
    EXPECT_FALSE(fake->page_navigates(*popup, "https://example.org/x"));
    // The retry is refused as well, and the log below still holds the address only once.
    EXPECT_FALSE(fake->page_navigates(*popup, "https://example.org/x"));
    EXPECT_TRUE(closes(*popup));
    EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/x"});
}

TEST_F(Navigation, PopupFirstNavigationsThatCloseItWithoutTheBrowser)
{
    build_main();
    // As a popup's first real navigation, each of these is refused and closes it without the
    // browser, including the splash page that a settled popup may load.
    for (const char* url : {"about:srcdoc", "tovan://localhost/index.html", "file:///tmp/x", "http://127.0.0.1:4318/",
                            "http://localhost:4317/", "http://[::1]:4317/"}) {
        std::optional<std::string> popup = fake->page_opens_window("main", "about:blank");
        ASSERT_TRUE(popup) << url;
        EXPECT_FALSE(fake->page_navigates(*popup, url)) << url;
        EXPECT_TRUE(closes(*popup)) << url;
    }
    EXPECT_TRUE(opened().empty());
}

TEST_F(Navigation, PopupsOwnBlankPagesLoadWithoutSettlingIt)
{
    build_main();
    std::optional<std::string> popup = fake->page_opens_window("main", "about:blank");
    ASSERT_TRUE(popup);
    EXPECT_TRUE(fake->page_navigates(*popup, "about:blank#x"));
    // Still unsettled: its first real navigation decides.
    EXPECT_TRUE(fake->page_navigates(*popup, "http://127.0.0.1:4317/"));
    // Having settled on the Studio's address, the popup goes on loading Studio pages.
    EXPECT_TRUE(fake->page_navigates(*popup, "http://127.0.0.1:4317/next"));
}

TEST_F(Navigation, AnUnsettledPopupIsClosedAfterTwoMinutes)
{
    build_main();
    ManualClock& clock = watchdog_clock();
    // Other tests' watchdogs may still sleep on the shared clock, so only the growth from this
    // count is checked.
    std::size_t sleeping = clock.sleepers();
    std::optional<std::string> popup = fake->page_opens_window("main", "about:blank");
    ASSERT_TRUE(popup);
    ASSERT_TRUE(clock.wait_for_sleepers(sleeping + 1, wait_limit)) << "the watchdog never started";

    // One second short of two minutes: the watchdog has to go back to sleep and the popup has to
    // stay.
    clock.advance(std::chrono::seconds(119));
    EXPECT_TRUE(clock.wait_for_sleepers(sleeping + 1, wait_limit)) << "the watchdog gave up early";
    // Runs any close that was queued, so has_window reflects what the watchdog did.
    fake->pump();
    EXPECT_TRUE(fake->has_window(*popup));

    // The 120th second, at which the popup is closed.
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(closes(*popup));
}

TEST_F(Navigation, PanelAndPopupsMakeNoWindowsButStillOpenTheBrowser)
{
    build_panel();
    std::vector<std::string> before = fake->window_labels();
    EXPECT_EQ(fake->page_opens_window("panel", "https://example.org/help"), std::nullopt);
    // A Studio address opens neither a window nor the browser from the panel.
    EXPECT_EQ(fake->page_opens_window("panel", "http://127.0.0.1:4317/tasks"), std::nullopt);
    EXPECT_EQ(fake->window_labels(), before);
    EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/help"});
}

TEST_F(Navigation, PanelKeepsItsPageAndBringsTheMainWindowForOtherStudioPages)
{
    build_panel();
    // The panel's own page with a query loads and calls no step.
    EXPECT_TRUE(fake->page_navigates("panel", "http://127.0.0.1:4317/panel?x=1"));
    EXPECT_TRUE(steps.empty());

    // Any other Studio page is refused, the panel is hidden and then the main window shown, and
    // the panel keeps its address.
    EXPECT_FALSE(fake->page_navigates("panel", "http://127.0.0.1:4317/tasks"));
    EXPECT_EQ(steps, (std::vector<std::string>{"hide panel", "show main"}));
    EXPECT_EQ(fake->window("panel").url, "http://127.0.0.1:4317/panel?x=1");

    EXPECT_FALSE(fake->page_navigates("panel", "https://example.org/"));
    EXPECT_FALSE(fake->page_navigates("panel", "http://127.0.0.1:4318/panel"));
    // Another loopback name is not the Studio: neither its panel page nor its other pages.
    EXPECT_FALSE(fake->page_navigates("panel", "http://localhost:4317/panel"));
    EXPECT_FALSE(fake->page_navigates("panel", "http://localhost:4317/tasks"));
    // None of the refused non-Studio addresses called a step; only the example.org one reached the
    // browser.
    EXPECT_EQ(steps.size(), 2u);
    EXPECT_EQ(opened(), std::vector<std::string>{"https://example.org/"});
}

TEST_F(Navigation, CloseWindowLaterClosesByLabel)
{
    show_page("panel", "http://127.0.0.1:4317/panel");
    // A label with no window must not stop the later close of a real one.
    close_window_later(app(), "no-such-window");
    close_window_later(app(), "panel");
    EXPECT_TRUE(closes("panel"));
}

} // namespace
} // namespace tovan::testing
