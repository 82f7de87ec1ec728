/*
 * Drives the shell's window, page-load, menu and instance-request handlers through the fake
 * backend and a controllable clock. The tests check what each handler causes: Studio starts,
 * status replays, scripts evaluated in pages, window requests, panel hides and toggles, and
 * quitting. Every ShellEvents test starts the app and builds the main window first. Delays such as
 * the 1.5 s action delay and the 0.4 s hidden check run on the fake clock: a test waits until a
 * sleeper has registered, advances the clock, then settles. Actions are left in the per-port
 * action file with a chosen age, and are taken when the Studio main page finishes loading.
 */
#include "main/event_handlers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "framework/tray.h"
#include "confirm/decision_check.h"
#include "main/desktop_action.h"
#include "main/launch_actions.h"
#include "shell_fixture.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;
using startup_testing::ShellTest;

const std::string studio_page = "http://127.0.0.1:4317/";
// Scripts the shell evaluates in the main window; the tests find them by their exact text and
// count them.
const std::string hidden_true = "window.tovanDesktopHidden=true";
const std::string hidden_false = "window.tovanDesktopHidden=false";
const std::string decisions_script = "window.tovanDesktopAction&&window.tovanDesktopAction(\"decisions\")";
const std::string close_while_recording = "window.tovanCloseWhileRecording&&window.tovanCloseWhileRecording()";

// Sets the access and modification times to the same instant, split into seconds and nanoseconds;
// flags 0 means a symbolic link's target is changed.
void set_modified(const std::filesystem::path& path, WallTime time)
{
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    timespec times[2];
    for (auto& t : times)
        t = timespec{static_cast<time_t>(since_epoch / 1'000'000'000), static_cast<long>(since_epoch % 1'000'000'000)};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ShellEvents : public ShellTest {
protected:
    void SetUp() override
    {
        // ASSERT in SetUp ends the test when the app fails to start, so no test body runs without
        // the app.
        ASSERT_TRUE(start_app().ok());
        build_window("main");
    }

    // The page in `label` finishes (or starts) loading `url`.
    void load(const std::string& label, const std::string& url, PageLoadPhase phase = PageLoadPhase::Finished)
    {
        ASSERT_TRUE(fake->page_navigates(label, url));
        fake->load_page(label, phase);
    }

    std::filesystem::path action_file() const
    {
        // The file for port 4317 in the scratch folder; ShellEventsOnPort still uses this path,
        // which is how it shows that another port's file is left alone.
        return desktop_action_file_path(folder.path(), "org.tovan.test", 4317);
    }

    // Writes the word and backdates the file by age on the wall clock the shell reads, so age
    // decides whether the take counts it.
    void leave_action(const std::string& word, std::chrono::seconds age)
    {
        std::ofstream(action_file()) << word;
        set_modified(action_file(), clock.wall_now() - age);
    }

    void add_menu_bar_item()
    {
        // A tray icon with an id is the menu bar item whose presence turns a close request into
        // hiding.
        TrayIconConfig config;
        config.id = "tovan";
        ASSERT_TRUE(handle().create_tray(std::move(config)).ok());
    }
};

TEST_F(ShellEvents, FinishedLoadWithRetryStartsTheStudioOnce)
{
    // Only a Finished load whose query has a parameter named exactly retry with value 1 starts the
    // Studio, wherever that parameter stands. A Started phase, retry=10, a prefixed name or a
    // fragment start nothing.
    struct {
        const char* url;
        PageLoadPhase phase;
        int starts;
    } cases[] = {
        {"tovan://localhost/index.html?retry=1&t=1718000000000", PageLoadPhase::Finished, 1},
        {"tovan://localhost/index.html?t=5&retry=1", PageLoadPhase::Finished, 1},
        {"tovan://localhost/index.html?retry=1&t=1718000000000", PageLoadPhase::Started, 0},
        {"tovan://localhost/index.html?retry=10", PageLoadPhase::Finished, 0},
        {"tovan://localhost/index.html?xretry=1", PageLoadPhase::Finished, 0},
        {"tovan://localhost/index.html#retry=1", PageLoadPhase::Finished, 0},
        {"tovan://localhost/index.html", PageLoadPhase::Finished, 0},
    };
    for (const auto& c : cases) {
        // Compared as a difference, because earlier cases in the loop have already counted starts.
        int before = calls.studio_starts;
        load("main", c.url, c.phase);
        EXPECT_EQ(calls.studio_starts - before, c.starts) << c.url;
    }
}

// A status sent while the splash page was still loading was dropped by the page; once it has
// loaded, the latest status is shown again. Only the main window's built-in page asks for it.
TEST_F(ShellEvents, FinishedSplashPageInTheMainWindowShowsTheLatestStatusAgain)
{
    // The built-in page counts with or without a query string; a Started phase or a Studio page
    // does not.
    struct {
        const char* window;
        std::string url;
        PageLoadPhase phase;
        int replays;
    } cases[] = {
        {"main", "tovan://localhost/index.html", PageLoadPhase::Finished, 1},
        {"main", "tovan://localhost/index.html?retry=1&t=5", PageLoadPhase::Finished, 1},
        {"main", "tovan://localhost/index.html", PageLoadPhase::Started, 0},
        {"main", studio_page + "?launch=ab12", PageLoadPhase::Finished, 0},
    };
    for (const auto& c : cases) {
        int before = calls.status_replays;
        load(c.window, c.url, c.phase);
        EXPECT_EQ(calls.status_replays - before, c.replays) << c.window << " " << c.url;
    }
}

TEST_F(ShellEvents, StudioMainPageDeliversPendingActionAfterOneAndAHalfSeconds)
{
    // Ten seconds old is well inside the age limit.
    leave_action("decisions", 10s);
    load("main", studio_page + "?launch=ab12");
    // The file is taken as soon as the page finishes loading, before the delay has run.
    EXPECT_FALSE(std::filesystem::exists(action_file()));

    // Waits in real time, up to real_wait_limit, for the delivering thread to go to sleep on the
    // fake clock.
    ASSERT_TRUE(clock.wait_for_sleepers(1, startup_testing::real_wait_limit));
    // At 1499 ms the sleeper is still waiting and no script has been sent; the final millisecond
    // releases it.
    clock.advance(1499ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_EQ(script_count("main", decisions_script), 0u);
    clock.advance(1ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(script_count("main", decisions_script), 1u);
    // The action script is the last one evaluated; showing the window, with its hidden=false
    // script, came before it.
    EXPECT_EQ(scripts("main").back(), decisions_script);
    EXPECT_EQ(script_count("main", hidden_false), 1u);
    EXPECT_TRUE(fake->window("main").visible);

    // The file went with the first load; the second finds nothing.
    int threads_before = threads.started();
    load("main", studio_page);
    EXPECT_EQ(threads.started(), threads_before);
}

TEST_F(ShellEvents, PendingActionWaitsForTheStudioMainPageInTheMainWindow)
{
    // None of these loads is a finished Studio main page in the main window on 4317: the splash
    // page, another path, the panel window and another port are all tried, so the file stays and
    // no delivery thread starts.
    leave_action("decisions", 10s);
    build_window("panel");
    load("main", "tovan://localhost/index.html");
    load("main", studio_page + "settings");
    load("panel", studio_page);
    load("main", "http://127.0.0.1:4318/");
    EXPECT_TRUE(std::filesystem::exists(action_file()));
    EXPECT_EQ(threads.started(), 0);
}

// An application whose Studio port is not the shared one.
class ShellEventsOnPort : public ShellEvents {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, so the app starts with port 5000.
        calls.studio_port = 5000;
        ShellEvents::SetUp();
    }
};

TEST_F(ShellEventsOnPort, ActionFileOfAnotherPortIsLeftAlone)
{
    leave_action("decisions", 10s);
    // action_file() still names the file for port 4317, so a load on port 5000 must leave it
    // alone.
    load("main", "http://127.0.0.1:5000/");
    EXPECT_TRUE(std::filesystem::exists(action_file())) << "the file of port 4317 is not the one of 5000";
    EXPECT_EQ(threads.started(), 0);
}

// In a shared temporary folder the action is taken from the user's own folder inside it, never
// from a file someone planted beside it, and not from an own folder that others can write to.
TEST_F(ShellEvents, PendingActionInASharedFolderComesOnlyFromTheUsersOwnFolder)
{
    // 01777 makes the scratch folder world-writable with the sticky bit, as a shared temporary
    // folder is; the own folder is named by the identifier and the effective user id.
    ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
    auto own = folder / ("org.tovan.test-" + std::to_string(::geteuid()));
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    auto own_file = desktop_action_file_path(own, "org.tovan.test", 4317);
    leave_action("quick", 10s); // planted in the shared folder itself

    // Opening the own folder to everyone means its file must be ignored and kept.
    ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
    std::ofstream(own_file) << "decisions";
    set_modified(own_file, clock.wall_now() - 10s);
    load("main", studio_page);
    EXPECT_EQ(threads.started(), 0) << "an own folder that others can write to holds no action";
    EXPECT_TRUE(std::filesystem::exists(own_file));

    // Back at 0700, the own file is taken, while the file in the shared folder itself is still
    // never read.
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    load("main", studio_page);
    EXPECT_FALSE(std::filesystem::exists(own_file));
    EXPECT_TRUE(std::filesystem::exists(action_file())) << "the planted file was not read";
    ASSERT_TRUE(clock.wait_for_sleepers(1, startup_testing::real_wait_limit));
    clock.advance(1500ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(script_count("main", decisions_script), 1u);
}

TEST_F(ShellEvents, FocusReportsFocusedAndNotHidden)
{
    // Gaining focus evaluates two scripts: focused=true, then hidden=false.
    fake->set_focused("main", true);
    ASSERT_GE(scripts("main").size(), 2u);
    EXPECT_EQ(scripts("main")[scripts("main").size() - 2], "window.tovanDesktopFocused=true");
    EXPECT_EQ(scripts("main").back(), hidden_false);
    EXPECT_EQ(threads.started(), 0);
}

TEST_F(ShellEvents, FocusLossReportsHiddenOnlyWhenMinimisedOrInvisibleAfterFourTenths)
{
    struct {
        bool minimized;
        bool visible;
        bool hidden_reported;
    } cases[] = {
        {true, true, true},
        {false, false, true},
        {false, true, false},
    };
    // Whether the window counts as hidden is decided when the 0.4 s check runs, not at the moment
    // focus is lost; a visible, unminimised window reports nothing.
    for (const auto& c : cases) {
        fake->set_visible("main", c.visible);
        fake->set_focused("main", false);
        EXPECT_EQ(scripts("main").back(), "window.tovanDesktopFocused=false");
        // The window system changes the window after the focus moved away.
        if (c.minimized) fake->set_minimized("main", true);
        // Counted after the events, so a hidden report made by the minimise event itself is not
        // mistaken for the delayed one.
        std::size_t after_events = script_count("main", hidden_true);

        ASSERT_TRUE(clock.wait_for_sleepers(1, startup_testing::real_wait_limit));
        clock.advance(399ms);
        EXPECT_EQ(clock.sleepers(), 1u);
        clock.advance(1ms);
        ASSERT_TRUE(settle());
        EXPECT_EQ(script_count("main", hidden_true) - after_events, c.hidden_reported ? 1u : 0u)
            << "minimised " << c.minimized << ", visible " << c.visible;
        // Restored so the next case starts unminimised.
        if (c.minimized) fake->set_minimized("main", false);
    }
}

TEST_F(ShellEvents, FocusLossCheckGoesOnWhenTheMinimisedQuestionFails)
{
    // A failing minimised question does not stop the check; visibility still decides, so the
    // invisible window reports hidden.
    fake->fail_request("main", WindowRequestKind::IsMinimized, "gone");
    fake->set_visible("main", false);
    fake->set_focused("main", false);
    ASSERT_TRUE(clock.wait_for_sleepers(1, startup_testing::real_wait_limit));
    clock.advance(400ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(script_count("main", hidden_true), 1u);
}

TEST_F(ShellEvents, MinimiseAndRestoreReportHidden)
{
    fake->set_minimized("main", true);
    EXPECT_EQ(scripts("main").back(), hidden_true);
    fake->set_minimized("main", false);
    EXPECT_EQ(scripts("main").back(), hidden_false);

    // With the minimised question failing, a resize evaluates no script.
    fake->fail_request("main", WindowRequestKind::IsMinimized, "gone");
    std::size_t before = scripts("main").size();
    fake->resize("main", PhysicalSize{1000, 700});
    EXPECT_EQ(scripts("main").size(), before);
}

TEST_F(ShellEvents, CloseWithoutMenuBarItemClosesTheWindowAndTheLastOneQuits)
{
    // Without a tray item the close goes through: the window is gone and nobody is asked. With no
    // window left, the app quits and stops the Studio once.
    fake->request_close("main");
    EXPECT_FALSE(fake->has_window("main"));
    EXPECT_EQ(threads.started(), 0);
    EXPECT_EQ(calls.close_questions, 0);
    // The quit happens asynchronously, so the test pumps until the fake sees it.
    ASSERT_TRUE(pump_until([&] { return fake->quit_requested(); }));
    EXPECT_EQ(calls.studio_stops, 1);
}

TEST_F(ShellEventsOnPort, CloseWithMenuBarItemHidesTheWindowWhenNoMeetingIsInTheStudio)
{
    add_menu_bar_item();
    // With a tray item the shell asks whether the Studio on its own port, 5000 here, is busy; on
    // no, the window is hidden rather than closed.
    fake->request_close("main");
    ASSERT_TRUE(fake->has_window("main"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(calls.close_questions, 1);
    EXPECT_EQ(calls.close_question_port, 5000);
    EXPECT_FALSE(fake->window("main").visible);
    EXPECT_EQ(scripts("main").back(), hidden_true);
}

TEST_F(ShellEvents, CloseWithMenuBarItemLeavesARecordingStudioToThePage)
{
    add_menu_bar_item();
    // The close question answers that the page must decide. The window is then shown and focused,
    // and the page's close-while-recording hook runs instead of hiding.
    calls.close_needs_page = true;
    fake->set_visible("main", false);
    fake->request_close("main");
    ASSERT_TRUE(settle());
    ASSERT_TRUE(fake->has_window("main"));
    EXPECT_TRUE(fake->window("main").visible);
    EXPECT_TRUE(fake->window("main").focused);
    EXPECT_EQ(scripts("main").back(), close_while_recording);
    EXPECT_EQ(script_count("main", hidden_true), 0u);
}

TEST_F(ShellEvents, CloseWindowMenuItemClosesTheFocusedPopup)
{
    build_window("popup-1");
    // The close item acts on whichever window has focus, here the popup.
    fake->set_focused("main", false);
    fake->set_focused("popup-1", true);
    fake->choose_menu_item("tovan-close-window");
    EXPECT_FALSE(fake->has_window("popup-1"));
    EXPECT_TRUE(fake->has_window("main"));
}

TEST_F(ShellEvents, CloseWindowMenuItemWithThePanelFocusedClosesTheVisibleMainWindow)
{
    build_window("panel");
    // With the panel focused, the item falls back to the main window when it is visible.
    fake->set_focused("main", false);
    fake->set_focused("panel", true);
    fake->choose_menu_item("tovan-close-window");
    EXPECT_FALSE(fake->has_window("main"));
    EXPECT_TRUE(fake->has_window("panel"));
}

TEST_F(ShellEvents, CloseWindowMenuItemLeavesAHiddenMainWindowAlone)
{
    // The main window is closed only when it is known to be visible: hidden, or a failed
    // visibility question, leaves it open, and other menu items do nothing.
    fake->set_visible("main", false);
    fake->choose_menu_item("tovan-close-window");
    EXPECT_TRUE(fake->has_window("main"));

    fake->set_visible("main", true);
    fake->fail_request("main", WindowRequestKind::IsVisible, "gone");
    fake->choose_menu_item("tovan-close-window");
    EXPECT_TRUE(fake->has_window("main"));

    fake->succeed_request("main", WindowRequestKind::IsVisible);
    fake->choose_menu_item("some-other-item");
    EXPECT_TRUE(fake->has_window("main"));
}

TEST_F(ShellEvents, CloseWindowMenuItemGoesThroughTheCloseRule)
{
    // The menu item follows the same rule as a close request, so with a tray item the window is
    // hidden after one question.
    add_menu_bar_item();
    fake->choose_menu_item("tovan-close-window");
    ASSERT_TRUE(settle());
    EXPECT_TRUE(fake->has_window("main"));
    EXPECT_FALSE(fake->window("main").visible);
    EXPECT_EQ(calls.close_questions, 1);
}

TEST_F(ShellEvents, PanelCloseRequestHidesIt)
{
    build_window("panel");
    // A close request never closes the panel; it is hidden instead.
    fake->request_close("panel");
    EXPECT_TRUE(fake->has_window("panel"));
    EXPECT_EQ(calls.panel_hides, 1);
}

TEST_F(ShellEvents, PanelHidesOnFocusLossUnlessADecisionCheckRuns)
{
    build_window("panel");
    fake->set_focused("panel", true);
    EXPECT_EQ(calls.panel_hides, 0);
    fake->set_focused("panel", false);
    EXPECT_EQ(calls.panel_hides, 1);

    // A decision check on another thread holds the lock while its prompt is open.
    startup_testing::HeldDecisionCheck check(handle());
    ASSERT_TRUE(check.wait_until_held());
    fake->set_focused("panel", true);
    fake->set_focused("panel", false);
    EXPECT_EQ(calls.panel_hides, 1);
    check.release();

    // The lock is free again: the panel hides, and the lock stays free.
    fake->set_focused("panel", true);
    fake->set_focused("panel", false);
    EXPECT_EQ(calls.panel_hides, 2);
    // The focus handler must not leave the lock taken after it has checked it.
    EXPECT_TRUE(decision_check_idle(handle()));
}

TEST_F(ShellEvents, ExitStopsTheStudio)
{
    // Exiting goes the same way as closing the last window: one quit and one Studio stop.
    handle().exit(0);
    ASSERT_TRUE(pump_until([&] { return fake->quit_requested(); }));
    EXPECT_EQ(calls.studio_stops, 1);
}

TEST_F(ShellEvents, ReopenShowsTheMainWindowOnlyWhenNothingIsVisible)
{
    fake->set_visible("main", true);
    // Reopening while a window is visible makes no show request.
    fake->reopen();
    EXPECT_EQ(request_count("main", WindowRequestKind::Show), 0u);

    fake->set_visible("main", false);
    fake->reopen();
    EXPECT_TRUE(fake->window("main").visible);
    EXPECT_EQ(scripts("main").back(), hidden_false);
}

TEST_F(ShellEvents, ShowMainWindowShowsUnminimisesFocusesThenReports)
{
    fake->set_visible("main", false);
    fake->set_minimized("main", true);
    // Only the requests that show_main_window makes are compared, starting from the index taken
    // before the call.
    std::size_t first = fake->window("main").requests.size();
    show_main_window(handle());
    const auto& requests = fake->window("main").requests;
    std::vector<WindowRequestKind> made(requests.begin() + static_cast<std::ptrdiff_t>(first), requests.end());
    // The order matters: show, unminimise, focus, and finally the hidden=false script.
    EXPECT_EQ(made, (std::vector<WindowRequestKind>{WindowRequestKind::Show, WindowRequestKind::Unminimize,
                                                    WindowRequestKind::SetFocus, WindowRequestKind::Eval}));
    EXPECT_EQ(scripts("main").back(), hidden_false);
}

TEST_F(ShellEvents, ApplicationMenuHasTheCloseWindowItem)
{
    const std::optional<Menu>& menu = fake->app_menu();
    ASSERT_TRUE(menu.has_value());
    std::vector<std::string> titles;
    for (const auto& entry : menu->entries) titles.push_back(entry.text);
    EXPECT_EQ(titles, (std::vector<std::string>{"Tovan", "File", "Edit", "View", "Window", "Help"}));
    const MenuEntry& file = menu->entries[1];
    // The File submenu holds only the close item with its accelerator; Window and Help use their
    // roles, and Help is empty.
    ASSERT_EQ(file.children.size(), 1u);
    EXPECT_EQ(file.children[0].id, "tovan-close-window");
    EXPECT_EQ(file.children[0].text, "Close Window");
    EXPECT_EQ(file.children[0].accelerator, parse_accelerator("CmdOrCtrl+W").value());
    EXPECT_EQ(menu->entries[4].role, SubmenuRole::Window);
    EXPECT_EQ(menu->entries[5].role, SubmenuRole::Help);
    EXPECT_TRUE(menu->entries[5].children.empty());
}

TEST_F(ShellEvents, QuickOpensThePanelUnlessItIsVisible)
{
    // Quick toggles the panel unless the panel exists and is known to be visible; a failed
    // visibility question counts as not visible. The main window gets no script in any case.
    struct {
        bool panel;
        bool visible;
        bool question_fails;
        int toggles;
    } cases[] = {
        {false, false, false, 1},
        {true, false, false, 1},
        {true, true, true, 1},
        {true, true, false, 0},
    };
    for (const auto& c : cases) {
        // The panel is built once and kept for the later cases.
        if (c.panel && !fake->has_window("panel")) build_window("panel");
        if (c.panel) {
            fake->set_visible("panel", c.visible);
            if (c.question_fails) {
                fake->fail_request("panel", WindowRequestKind::IsVisible, "gone");
            } else {
                // Clears a failure set by an earlier case.
                fake->succeed_request("panel", WindowRequestKind::IsVisible);
            }
        }
        int before = calls.panel_toggles;
        std::size_t main_scripts = scripts("main").size();
        deliver_desktop_action(services, handle(), DesktopAction::Quick);
        EXPECT_EQ(calls.panel_toggles - before, c.toggles)
            << "panel " << c.panel << ", visible " << c.visible << ", question fails " << c.question_fails;
        EXPECT_EQ(scripts("main").size(), main_scripts) << "the main window is not shown";
    }
}

TEST_F(ShellEvents, NewThreadShowsTheMainWindowAndTellsThePage)
{
    fake->set_visible("main", false);
    // New thread shows the main window with hidden=false and then passes the word to the page's
    // action hook; the panel is left alone.
    deliver_desktop_action(services, handle(), DesktopAction::NewThread);
    EXPECT_TRUE(fake->window("main").visible);
    ASSERT_GE(scripts("main").size(), 2u);
    EXPECT_EQ(scripts("main")[scripts("main").size() - 2], hidden_false);
    EXPECT_EQ(scripts("main").back(), "window.tovanDesktopAction&&window.tovanDesktopAction(\"new-thread\")");
    EXPECT_EQ(calls.panel_toggles, 0);
}

// Later starts of the program reach the running instance as requests; the request thread
// delivers the action each left behind, or shows the main window.
class InstanceRequestDelivery : public ShellEvents {
protected:
    // The delivery runs on a test thread. The Studio page is loaded and the main window hidden, so
    // each request has a visible effect.
    void SetUp() override
    {
        ShellEvents::SetUp();
        threads.spawn([this] { deliver_instance_requests(services, requests, handle(), action_file()); });
        load("main", studio_page);
        fake->set_visible("main", false);
    }

    // Closing the request channel lets the delivery loop started in SetUp finish.
    void TearDown() override { requests.close(); }

    // Sends one request and pumps until the thread has dealt with it (it always evaluates a
    // script in the main window for these cases).
    void request()
    {
        // Taking the count before sending means the wait sees only this request's effect.
        std::size_t seen = scripts("main").size();
        requests.send(InstanceRequest{});
        ASSERT_TRUE(pump_until([&] { return scripts("main").size() > seen; }));
    }

    InstanceRequests requests;
};

TEST_F(InstanceRequestDelivery, RequestWithoutActionShowsTheMainWindow)
{
    request();
    EXPECT_TRUE(fake->window("main").visible);
    EXPECT_EQ(scripts("main").back(), hidden_false);
}

TEST_F(InstanceRequestDelivery, DecisionsLeftByTheStartReachesThePage)
{
    // One second old is fresh, so the action counts and the file is removed.
    leave_action("decisions", 1s);
    request();
    // The word's script may come after the window script the request waited for, so the test pumps
    // until it appears.
    ASSERT_TRUE(pump_until([&] { return script_count("main", decisions_script) == 1; }));
    EXPECT_TRUE(fake->window("main").visible);
    EXPECT_FALSE(std::filesystem::exists(action_file()));
}

// Starts that hand over while the shell shows no Studio page that has finished loading (its
// first blank page, the splash page, a Studio page still loading): their action waits in the
// file for the Studio page, which takes it once loaded.
TEST_F(InstanceRequestDelivery, ActionBeforeTheStudioPageWaitsForIt)
{
    // In each round the main window is first left in one of these states, and two requests are
    // sent; both only show the window, and the file stays.
    const std::pair<std::string, PageLoadPhase> befores[] = {
        {"about:blank", PageLoadPhase::Finished},
        {"tovan://localhost/index.html", PageLoadPhase::Finished},
        {studio_page, PageLoadPhase::Started},
    };
    for (const auto& [before, phase] : befores) {
        const std::size_t delivered = script_count("main", decisions_script);
        load("main", before, phase);
        leave_action("decisions", 1s);
        request();
        request();
        EXPECT_TRUE(fake->window("main").visible) << before;
        EXPECT_EQ(script_count("main", decisions_script), delivered) << before;
        EXPECT_TRUE(std::filesystem::exists(action_file())) << before;

        // Once the Studio page finishes loading, it takes the file and delivers the word after 1.5
        // s on the fake clock.
        load("main", studio_page);
        ASSERT_TRUE(clock.wait_for_sleepers(1, startup_testing::real_wait_limit)) << before;
        clock.advance(1500ms);
        ASSERT_TRUE(pump_until([&] { return script_count("main", decisions_script) == delivered + 1; })) << before;
        EXPECT_FALSE(std::filesystem::exists(action_file())) << before;
        // Hidden again, so the next round's requests have a visible effect.
        fake->set_visible("main", false);
    }
}

TEST_F(InstanceRequestDelivery, StaleOrUnknownActionShowsTheMainWindow)
{
    // 31 s is past the 30 s limit, and a capitalised word is no action word; both cases show the
    // window, remove the file and send no action.
    for (auto [word, age] : {std::pair{"new-thread", 31s}, std::pair{"New-Thread", 1s}}) {
        leave_action(word, age);
        request();
        EXPECT_EQ(scripts("main").back(), hidden_false) << word;
        EXPECT_FALSE(std::filesystem::exists(action_file())) << word;
    }
    EXPECT_EQ(script_count("main", "window.tovanDesktopAction&&window.tovanDesktopAction(\"new-thread\")"), 0u);
}

} // namespace
} // namespace tovan
