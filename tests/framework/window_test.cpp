/*
 * Checks windows built through WindowBuilder against the fake backend. Settings given in logical
 * units arrive in physical pixels scaled by the monitor, and labels are unique. Requests from any
 * thread are carried out on the main thread in order and recorded on the fake window. The Windows
 * fixture starts the app with window-event and page-load handlers that log each event as '<label>
 * <what>', and keep_open lets a test veto close requests. Tests then drive the fake and compare
 * that log or the fake's recorded state.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fake_app.h"

namespace tovan::testing {
namespace {

Monitor monitor(int32_t x, uint32_t width, uint32_t height, double scale)
{
    // One monitor starting at x along the top edge. Its work area begins 30 pixels down and is 30
    // shorter, so height 1800 gives a work area from y 30 that is 1770 high; the centering check
    // below depends on this.
    return Monitor{"screen", {x, 0}, {width, height}, {x, 30}, {width, height - 30}, scale};
}

class Windows : public FakeApp {
protected:
    void SetUp() override
    {
        start(std::move(AppBuilder()
                            .on_window_event([this](const Window& window, WindowEvent& event) {
                                events.push_back(window.label() + " " + describe(event));
                                // prevent_close is called only while keep_open is set, so a test
                                // decides for each close request whether the window survives.
                                if (event.kind == WindowEventKind::CloseRequested && keep_open) event.prevent_close();
                            })
                            .on_page_load([this](const Window& window, const PageLoadEvent& event) {
                                events.push_back(window.label() +
                                                 (event.phase == PageLoadPhase::Started ? " started " : " finished ") +
                                                 event.url);
                            })));
    }

    // Turns an event into the text the tests compare.
    static std::string describe(const WindowEvent& event)
    {
        switch (event.kind) {
        case WindowEventKind::Focused:
            return event.focused ? "focused" : "unfocused";
        case WindowEventKind::Resized:
            return "resized " + std::to_string(event.size.width) + "x" + std::to_string(event.size.height);
        case WindowEventKind::CloseRequested:
            return "close requested";
        case WindowEventKind::Destroyed:
            return "destroyed";
        case WindowEventKind::WebProcessEnded:
            // Any end other than Crashed reads as 'web process ended'.
            return event.process_end == WebProcessEnd::Crashed ? "web process crashed" : "web process ended";
        }
        return "?";
    }

    std::vector<std::string> events;
    bool keep_open = false;
};

TEST_F(Windows, AreBuiltWithTheirSettingsInPhysicalPixels)
{
    fake->set_monitors({monitor(0, 2880, 1800, 2.0)});
    WindowConfig config = window_config("main", "index.html");
    config.title = "Tovan";
    config.width = 720;
    config.height = 450;
    config.min_width = 400;
    config.center = true;
    config.transparent = true;
    config.decorations = false;
    config.always_on_top = true;
    config.visible = false;
    Window main = build_window(config);

    const FakeWindow& built = fake->window("main");
    EXPECT_EQ(built.spec.url, "tovan://localhost/index.html");
    EXPECT_EQ(built.spec.config.title, "Tovan");
    EXPECT_EQ(built.spec.config.min_width, 400);
    EXPECT_TRUE(built.spec.config.transparent);
    EXPECT_FALSE(built.spec.config.decorations);
    EXPECT_TRUE(built.spec.config.always_on_top);
    EXPECT_FALSE(built.visible);
    EXPECT_EQ(built.outer_size, (PhysicalSize{1440, 900}));
    EXPECT_EQ(built.position, (PhysicalPosition{720, 30 + (1770 - 900) / 2}));
    EXPECT_EQ(main.url().value_or(""), "tovan://localhost/index.html");
    EXPECT_EQ(main.scale_factor().value_or(0), 2.0);
}

TEST_F(Windows, ALabelIsUsedOnce)
{
    build_window(window_config("main"));
    // A second build with a label already in use fails with a message naming the label.
    Result<Window> second = WindowBuilder(handle(), window_config("main")).build();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "A window labelled \"main\" already exists.");
}

TEST_F(Windows, ABuildTheSystemRefusesLeavesNoWindow)
{
    // The backend refuses this label and its message is passed through. get_window then finds
    // nothing, so the refused window is not left registered.
    fake->fail_window_creation("main", "no display");
    Result<Window> built = WindowBuilder(handle(), window_config("main")).build();
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "no display");
    EXPECT_FALSE(handle().get_window("main").has_value());
}

TEST_F(Windows, RequestsAreCarriedOutAndRecordedInOrder)
{
    Window main = build_window(window_config("main"));
    // The window is marked minimized first so that unminimize has a state to change. Each call is
    // appended to requests in call order, and the fake's state and main.outer_size reflect the
    // last size and position.
    fake->set_minimized("main", true);
    ASSERT_TRUE(main.show().ok());
    ASSERT_TRUE(main.unminimize().ok());
    ASSERT_TRUE(main.set_focus().ok());
    ASSERT_TRUE(main.set_size({1280, 900}).ok());
    ASSERT_TRUE(main.set_position({0, 62}).ok());
    ASSERT_TRUE(main.set_badge_count(3).ok());

    const FakeWindow& state = fake->window("main");
    EXPECT_EQ(state.requests,
              (std::vector<WindowRequestKind>{WindowRequestKind::Show, WindowRequestKind::Unminimize,
                                              WindowRequestKind::SetFocus, WindowRequestKind::SetSize,
                                              WindowRequestKind::SetPosition, WindowRequestKind::SetBadgeCount}));
    EXPECT_FALSE(state.minimized);
    EXPECT_TRUE(state.focused);
    EXPECT_EQ(state.outer_size, (PhysicalSize{1280, 900}));
    EXPECT_EQ(state.position, (PhysicalPosition{0, 62}));
    EXPECT_EQ(state.badge_count, 3);
    EXPECT_EQ(main.outer_size().value_or(PhysicalSize{}), (PhysicalSize{1280, 900}));
}

TEST_F(Windows, EveryRequestReportsItsFailure)
{
    Window main = build_window(window_config("main"));
    // Failures are set per request kind, so show, is_visible and eval each fail with their own
    // message. A failed eval records no script. succeed_request clears a failure, after which show
    // works again.
    fake->fail_request("main", WindowRequestKind::Show, "show refused");
    fake->fail_request("main", WindowRequestKind::IsVisible, "visibility unknown");
    fake->fail_request("main", WindowRequestKind::Eval, "no page");

    Status shown = main.show();
    Result<bool> visible = main.is_visible();
    Status evaluated = main.eval("1");
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), "show refused");
    ASSERT_FALSE(visible.ok());
    EXPECT_EQ(visible.error(), "visibility unknown");
    ASSERT_FALSE(evaluated.ok());
    EXPECT_EQ(evaluated.error(), "no page");
    EXPECT_TRUE(fake->window("main").scripts.empty());

    fake->succeed_request("main", WindowRequestKind::Show);
    EXPECT_TRUE(main.show().ok());
}

TEST_F(Windows, RequestsOnAWindowThatIsGoneFail)
{
    Window main = build_window(window_config("main"));
    build_window(window_config("other"));
    // keep_open is false, so the close goes through and main is removed. The Window object is
    // still held, but its requests now fail with a message naming the label.
    fake->request_close("main");
    Status shown = main.show();
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), "The window \"main\" does not exist.");
    EXPECT_FALSE(handle().get_window("main").has_value());
}

TEST_F(Windows, RequestsFromOtherThreadsRunOnTheMainThreadInOrder)
{
    build_window(window_config("main"));
    // The app handle is copied into the worker, which looks the window up itself. pump_until
    // services the main thread until the worker finishes or wait_limit passes. The three scripts
    // must run in the order sent, followed by the hide.
    auto work = std::async(std::launch::async, [app = handle()]() -> Status {
        std::optional<Window> main = app.get_window("main");
        if (!main) return fail("no window");
        for (const char* script : {"first()", "second()", "third()"}) {
            if (Status evaluated = main->eval(script); !evaluated) return evaluated;
        }
        return main->hide();
    });
    ASSERT_TRUE(fake->pump_until([&] { return work.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 wait_limit));
    Status done = work.get();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(fake->window("main").scripts, (std::vector<std::string>{"first()", "second()", "third()"}));
    EXPECT_FALSE(fake->window("main").visible);
}

TEST_F(Windows, EventsReachTheHandlerInOrder)
{
    // Each fake call raises events, and the log must match their order. web_process_ends is logged
    // as a crash. The first close is vetoed: only 'close requested' is logged and the window
    // stays. The second close, with keep_open cleared, logs 'close requested' and then
    // 'destroyed'.
    build_window(window_config("main"));
    fake->load_page("main", PageLoadPhase::Started);
    fake->load_page("main", PageLoadPhase::Finished);
    fake->set_focused("main", true);
    fake->resize("main", {1000, 700});
    fake->set_focused("main", false);
    fake->web_process_ends("main");
    keep_open = true;
    fake->request_close("main");
    EXPECT_TRUE(fake->has_window("main"));
    keep_open = false;
    fake->request_close("main");

    EXPECT_EQ(events, (std::vector<std::string>{"main started tovan://localhost/index.html",
                                                "main finished tovan://localhost/index.html", "main focused",
                                                "main resized 1000x700", "main unfocused", "main web process crashed",
                                                "main close requested", "main close requested", "main destroyed"}));
    EXPECT_FALSE(fake->has_window("main"));
}

TEST_F(Windows, CloseFromCodeIsACloseRequest)
{
    Window main = build_window(window_config("main"));
    keep_open = true;
    // close() from code goes through the same CloseRequested handler as a user's close, so the
    // veto keeps the window.
    ASSERT_TRUE(main.close().ok());
    EXPECT_TRUE(fake->has_window("main"));
    EXPECT_EQ(events, std::vector<std::string>{"main close requested"});
}

// A window to be built afresh goes at once, whatever its close handling, and its label is free.
TEST_F(Windows, DestroyFromCodeAsksNothing)
{
    Window main = build_window(window_config("main"));
    build_window(window_config("other"));
    keep_open = true;
    // destroy skips the handler, so keep_open has no effect and only 'destroyed' is logged.
    // Afterwards the old handle fails, a second destroy names the missing window, and the label
    // can be built again.
    ASSERT_TRUE(main.destroy().ok());
    EXPECT_FALSE(fake->has_window("main"));
    EXPECT_EQ(events, std::vector<std::string>{"main destroyed"});
    EXPECT_FALSE(main.show().ok());
    EXPECT_EQ(main.destroy().error(), "The window \"main\" does not exist.");
    build_window(window_config("main"));
    EXPECT_TRUE(fake->has_window("main"));
}

TEST_F(Windows, TheNavigationHandlerDecidesEveryLoad)
{
    std::vector<std::string> asked;
    // The handler is asked about the initial page, about loads the page starts (page_navigates
    // returns its answer), and about navigate() from code. A refused navigate still returns ok,
    // but url() stays at the last allowed address.
    Result<Window> built = WindowBuilder(handle(), window_config("main"))
                               .on_navigation([&](const std::string& url) {
                                   asked.push_back(url);
                                   return url.find("blocked") == std::string::npos;
                               })
                               .build();
    ASSERT_TRUE(built.ok());
    EXPECT_TRUE(fake->page_navigates("main", "http://127.0.0.1:4317/"));
    EXPECT_FALSE(fake->page_navigates("main", "https://blocked.example/"));
    ASSERT_TRUE(built->navigate("http://127.0.0.1:4317/blocked").ok());

    EXPECT_EQ(asked, (std::vector<std::string>{"tovan://localhost/index.html", "http://127.0.0.1:4317/",
                                               "https://blocked.example/", "http://127.0.0.1:4317/blocked"}));
    EXPECT_EQ(built->url().value_or(""), "http://127.0.0.1:4317/");
}

TEST_F(Windows, ALoadThatMayBeAFramesOwnNeverReachesTheHandler)
{
    std::vector<std::string> asked;
    Result<Window> guarded = WindowBuilder(handle(), window_config("main"))
                                 .on_navigation([&](const std::string& url) {
                                     asked.push_back(url);
                                     return true;
                                 })
                                 .build();
    ASSERT_TRUE(guarded.ok());
    // A second window without a navigation handler, used for comparison below.
    Result<Window> open = WindowBuilder(handle(), window_config("other")).build();
    ASSERT_TRUE(open.ok());
    // Clears the entry from main's initial load so that only later calls count.
    asked.clear();
    // The handler could send the address to the browser: it is not asked, and nothing loads.
    EXPECT_FALSE(fake->page_navigates("main", "https://outside.example/embed", NavigationSource::MaybeFrame));
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(guarded->url().value_or(""), "tovan://localhost/index.html");
    // A window without a handler loads everything, as ever.
    EXPECT_TRUE(fake->page_navigates("other", "https://outside.example/embed", NavigationSource::MaybeFrame));
}

TEST_F(Windows, ANewWindowIsBuiltWithTheOpenersConfiguration)
{
    int popups = 0;
    Result<Window> main =
        WindowBuilder(handle(), window_config("main"))
            .on_new_window([&](const std::string& url, const NewWindowRequest& request) -> std::optional<Window> {
                if (url.starts_with("https://")) return std::nullopt;
                WindowConfig config = window_config("popup-" + std::to_string(++popups), "about:blank");
                if (request.size) {
                    config.width = request.size->width;
                    config.height = request.size->height;
                }
                Result<Window> popup = WindowBuilder(handle(), config).opener(request).build();
                if (!popup) return std::nullopt;
                return *popup;
            })
            .build();
    ASSERT_TRUE(main.ok());

    // page_opens_window returns the label of the opened window, or nullopt when none was opened.
    EXPECT_EQ(fake->page_opens_window("main", "https://example.org/"), std::nullopt);
    std::optional<std::string> opened =
        fake->page_opens_window("main", "http://127.0.0.1:4317/x", LogicalSize{300, 200});
    ASSERT_EQ(opened, "popup-1");
    const FakeWindow& popup = fake->window("popup-1");
    EXPECT_EQ(popup.opener_label, "main");
    // Here the physical size equals the requested logical 300x200.
    EXPECT_EQ(popup.outer_size, (PhysicalSize{300, 200}));
    // The popup starts blank, then the engine loads the requested page into it.
    ASSERT_EQ(popup.navigations.size(), 2u);
    EXPECT_EQ(popup.navigations[0].url, "about:blank");
    EXPECT_EQ(popup.url, "http://127.0.0.1:4317/x");

    // A window without a new-window handler gets no new windows.
    EXPECT_EQ(fake->page_opens_window("popup-1", "http://127.0.0.1:4317/y"), std::nullopt);
}

TEST_F(Windows, MonitorsAndCursorAreAskedOnTheMainThread)
{
    // Two monitors side by side: one 1280 wide at scale 1.0, then one 1920 wide at scale 1.5
    // starting at x 1280. The window at x 1400 lies on the second monitor, and the first is
    // primary. The point (2000, 500) falls on the second monitor; (-5, 0) falls on neither, which
    // gives a successful empty result rather than an error.
    fake->set_monitors({monitor(0, 1280, 1024, 1.0), monitor(1280, 1920, 1080, 1.5)});
    fake->set_cursor_position({1500.5, 10});
    Window main = build_window(window_config("main"));
    ASSERT_TRUE(main.set_position({1400, 100}).ok());

    // The window is copied into a worker, and all five queries run there while this thread pumps
    // the main loop.
    auto asked = std::async(std::launch::async, [main] {
        return std::make_tuple(main.current_monitor(), main.primary_monitor(), main.monitor_from_point(2000, 500),
                               main.monitor_from_point(-5, 0), main.cursor_position());
    });
    ASSERT_TRUE(fake->pump_until([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 wait_limit));
    auto [current, primary, at_point, nowhere, cursor] = asked.get();
    ASSERT_TRUE(current.ok() && current->has_value());
    EXPECT_EQ((*current)->position.x, 1280);
    ASSERT_TRUE(primary.ok() && primary->has_value());
    EXPECT_EQ((*primary)->position.x, 0);
    ASSERT_TRUE(at_point.ok() && at_point->has_value());
    EXPECT_EQ((*at_point)->scale_factor, 1.5);
    ASSERT_TRUE(nowhere.ok());
    EXPECT_FALSE(nowhere->has_value());
    ASSERT_TRUE(cursor.ok());
    EXPECT_EQ(*cursor, (PhysicalPoint{1500.5, 10}));

    // fail_screen_queries makes point and cursor lookups fail with its message, while
    // current_monitor still succeeds.
    fake->fail_screen_queries("no screen");
    Result<std::optional<Monitor>> failed = main.monitor_from_point(2000, 500);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "no screen");
    EXPECT_FALSE(main.cursor_position().ok());
    EXPECT_TRUE(main.current_monitor().ok());
}

TEST_F(Windows, ThemeCanBeSetAndFollowTheSystemAgain)
{
    Window main = build_window(window_config("main"));
    ASSERT_TRUE(main.set_theme(Theme::Dark).ok());
    EXPECT_EQ(main.theme().value_or(Theme::Light), Theme::Dark);
    // Passing std::nullopt removes the fixed theme so the window follows the system again; the
    // fake records this as an empty theme.
    ASSERT_TRUE(main.set_theme(std::nullopt).ok());
    EXPECT_EQ(fake->window("main").theme, std::nullopt);
}

} // namespace
} // namespace tovan::testing
