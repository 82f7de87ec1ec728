/*
 * Tests the tray item: building it, the Studio's state command, refreshing, icon clicks and each
 * menu entry. The fixture hands build_tray_item a TrayDeps whose callbacks only record what they
 * are asked, so the tests can check panel toggles, reloads and update checks without side effects.
 * A test must call build before reading tray(). Commands go through report, which pumps the fake
 * afterwards so that work they post has run before the checks.
 */
#include "dock/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "dock/tray_icon.h"
#include "shell_app.h"

namespace tovan {
namespace {

using testing::expect_reply;
using testing::rejected;
using testing::resolved;

// The page address the Studio's main page is shown at; report defaults to it, and a page on
// another port is refused.
const std::string studio_page = "http://127.0.0.1:4317/";

class Tray : public testing::ShellApp {
protected:
    void SetUp() override
    {
        // start must come before app(), and managing TrayState is what lets commands store counts;
        // WithoutTheStateNothingIsRefreshed leaves this step out.
        start();
        app().manage<TrayState>();
        auto tray_deps = std::make_shared<TrayDeps>();
        // Each body starts running at once on a new std::thread kept in threads. The mutex guards
        // that vector and panel_toggles against appends from more than one thread.
        tray_deps->start_thread = [this](const std::string&, std::function<void()> body) {
            std::lock_guard lock(mutex);
            threads.emplace_back(std::move(body));
        };
        tray_deps->toggle_panel = [this](const AppHandle&, std::optional<Rect> anchor) {
            std::lock_guard lock(mutex);
            panel_toggles.push_back(anchor);
        };
        // Atomic counters, since the reload is expected to run on a thread of its own.
        tray_deps->reload_studio = [this](const AppHandle&) { reloads.fetch_add(1); };
        tray_deps->check_for_updates = [this](const AppHandle&) { update_checks.fetch_add(1); };
        deps = tray_deps;
        show_page("main", studio_page);
    }

    void TearDown() override
    {
        // Every thread still kept must be joined here, because destroying a joinable std::thread
        // calls std::terminate and the bodies may use this fixture.
        for (std::thread& thread : threads) thread.join();
    }

    void build()
    {
        // A failed ASSERT returns only from build itself, not from the calling test.
        ASSERT_TRUE(build_tray_item(app(), deps));
        ASSERT_TRUE(fake->has_tray("tovan"));
    }

    const FakeTray& tray() const { return fake->tray("tovan"); }

    const MenuEntry& menu_entry(const std::string& id) const
    {
        for (const MenuEntry& entry : tray().menu->entries) {
            if (entry.id == id) return entry;
        }
        // On a missing id the failure is recorded and the first entry is returned so the caller
        // still gets a reference; this needs a non-empty menu.
        ADD_FAILURE() << "no menu entry " << id;
        return tray().menu->entries.front();
    }

    Result<PageReply> report(nlohmann::json args, const std::string& label = "main",
                             const std::string& url = studio_page)
    {
        Result<PageReply> reply = call(label, url, "tovan_tray_state", std::move(args));
        // Pumping runs whatever the command queued before the caller inspects the tray.
        fake->pump();
        return reply;
    }

    std::mutex mutex;
    std::vector<std::thread> threads;
    std::vector<std::optional<Rect>> panel_toggles;
    std::atomic<int> reloads{0};
    std::atomic<int> update_checks{0};
    std::shared_ptr<const TrayDeps> deps;
};

TEST_F(Tray, IsBuiltWithItsIconTooltipAndMenu)
{
    // The login item is enabled before building, so the login entry's check mark must come from
    // it.
    platform.login_item->set_enabled(true);
    build();
    EXPECT_EQ(tray().icon, draw_tray_icon(IconBadge::None));
    EXPECT_FALSE(tray().icon_is_template);
    EXPECT_EQ(tray().tooltip, "Tovan");
    EXPECT_EQ(tray().title, std::nullopt);
    EXPECT_FALSE(tray().menu_on_left_click);
    ASSERT_TRUE(tray().menu);
    std::vector<std::string> shown;
    for (const MenuEntry& entry : tray().menu->entries) {
        EXPECT_TRUE(entry.enabled);
        EXPECT_FALSE(entry.accelerator);
        shown.push_back(entry.kind == MenuEntryKind::Separator ? "-" : entry.id + ":" + entry.text);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"open:Open Tovan", "pair-phone:Pair your phone", "panel:Show the panel",
                                               "reload:Reload Studio", "login:Start Tovan when I log in",
                                               "update:Check for updates", "-", "quit:Quit Tovan"}));
    EXPECT_EQ(menu_entry("login").kind, MenuEntryKind::Check);
    EXPECT_TRUE(menu_entry("login").checked);
    // Building reads the login item's state but toggles nothing, so no owner is recorded.
    EXPECT_EQ(platform.login_item->owners(), std::vector<std::string>{}) << "building only looks";
}

TEST_F(Tray, AFrameworkFailureIsLoggedAndLeavesNoItem)
{
    fake->fail_tray_creation("no tray host");
    ::testing::internal::CaptureStderr();
    // stderr is captured around the build so the logged reason can be compared exactly.
    bool built = build_tray_item(app(), deps);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(built);
    EXPECT_FALSE(app().tray_by_id("tovan"));
    EXPECT_EQ(log, "Tovan: no tray icon (no tray host); closing the window will quit.\n");
}

TEST_F(Tray, StateCommandStoresClampedCountsAndRefreshes)
{
    build();
    struct {
        nlohmann::json args;
        std::string tooltip;
        bool badge;
        std::optional<std::int64_t> window_badge;
    } cases[] = {
        {{{"working", 2}, {"asking", 1}}, "Tovan \u00B7 2 working \u00B7 1 asking", true, 1},
        {{{"working", 5000}, {"asking", 0}}, "Tovan \u00B7 999 working", false, std::nullopt},
        {{{"working", 0}, {"asking", 4294967295u}}, "Tovan \u00B7 999 asking", true, 999},
        {{{"working", 0}, {"asking", 0}}, "Tovan", false, std::nullopt},
    };
    // Counts above 999 are shown as 999: 5000 working gives "999 working", and asking 4294967295
    // gives "999 asking" and a window badge of 999. A zero count drops its part, and both zero
    // leaves plain "Tovan". The badged icon and the window badge appear only when asking is above
    // zero.
    for (const auto& c : cases) {
        expect_reply(report(c.args), resolved(nullptr));
        EXPECT_EQ(tray().tooltip, c.tooltip) << c.args.dump();
        EXPECT_EQ(tray().icon, draw_tray_icon(c.badge ? IconBadge::Asking : IconBadge::None)) << c.args.dump();
        EXPECT_EQ(fake->window("main").badge_count, c.window_badge) << c.args.dump();
        EXPECT_EQ(tray().title, std::nullopt);
    }
}

TEST_F(Tray, StateCommandRefusesBadArgumentsAndOtherPages)
{
    build();
    // Known counts are stored first, so the end can show that no refused call changed them.
    expect_reply(report({{"working", 3}, {"asking", 2}}), resolved(nullptr));
    struct {
        nlohmann::json args;
        std::string label;
        std::string url;
        std::string refusal;
    } cases[] = {
        {{{"working", -1}, {"asking", 0}},
         "main",
         studio_page,
         "invalid args `working` for command `tovan_tray_state`"},
        {{{"working", 1}, {"asking", 4294967296}},
         "main",
         studio_page,
         "invalid args `asking` for command `tovan_tray_state`"},
        {{{"working", 1}}, "main", studio_page, "invalid args `asking` for command `tovan_tray_state`"},
        {{{"working", "1"}, {"asking", 0}},
         "main",
         studio_page,
         "invalid args `working` for command `tovan_tray_state`"},
        {{{"working", 1.5}, {"asking", 0}},
         "main",
         studio_page,
         "invalid args `working` for command `tovan_tray_state`"},
        {{{"working", 1}, {"asking", 1}},
         "panel",
         "http://127.0.0.1:4317/panel",
         "Only the Tovan Studio page can set this."},
        {{{"working", 1}, {"asking", 1}},
         "popup-1",
         "http://127.0.0.1:4317/",
         "Only the Tovan Studio page can set this."},
        {{{"working", 1}, {"asking", 1}}, "main", "http://127.0.0.1:4400/", "Only the Tovan Studio page can set this."},
    };
    // The refusals cover a negative value, a value past 32 bits (4294967296), a missing key, a
    // string, a fraction, another window label and another port. Each reply is only checked to
    // start with its expected refusal text.
    for (const auto& c : cases) {
        Result<PageReply> reply = report(c.args, c.label, c.url);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->kind, PageReplyKind::Rejected) << c.args.dump();
        EXPECT_TRUE(reply->value.get<std::string>().starts_with(c.refusal)) << reply->value.dump();
    }
    // Nothing of the refused calls was stored.
    std::shared_ptr<TrayState> state = app().try_state<TrayState>();
    // The stored counts are read under the state's own mutex.
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->working, 3u);
    EXPECT_EQ(state->asking, 2u);
}

TEST_F(Tray, RecordingSetsTitleAndTooltipWhileTheBadgeFollowsAsking)
{
    build();
    expect_reply(report({{"working", 4}, {"asking", 2}}), resolved(nullptr));
    {
        std::shared_ptr<TrayState> state = app().try_state<TrayState>();
        std::lock_guard lock(state->mutex);
        // Recording is set directly under the lock, and no command follows it, so refresh_tray is
        // called by hand.
        state->recording = true;
    }
    refresh_tray(app());
    // Recording takes over the tooltip and title, while the icon and the window badge still follow
    // asking = 2.
    EXPECT_EQ(tray().tooltip, "Tovan: recording a meeting");
    EXPECT_EQ(tray().title, "Recording");
    EXPECT_EQ(tray().icon, draw_tray_icon(IconBadge::Asking));
    EXPECT_EQ(fake->window("main").badge_count, 2);
}

TEST_F(Tray, WithoutTheStateNothingIsRefreshed)
{
    // The application is rebuilt without managing TrayState. The command still resolves, but the
    // tooltip and badge stay as built.
    application.reset();
    start();
    show_page("main", studio_page);
    ASSERT_TRUE(build_tray_item(app(), deps));
    expect_reply(report({{"working", 1}, {"asking", 1}}), resolved(nullptr));
    EXPECT_EQ(tray().tooltip, "Tovan");
    EXPECT_EQ(fake->window("main").badge_count, std::nullopt);
}

TEST_F(Tray, OnlyALeftButtonReleaseTogglesThePanelUnderTheIcon)
{
    build();
    Rect icon_rect{PhysicalPosition{1200, 0}, PhysicalSize{24, 24}};
    // Every event carries the same icon id and rect, so only kind, button and button state differ.
    auto event = [&](TrayIconEventKind kind, MouseButton button, MouseButtonState state) {
        TrayIconEvent e;
        e.kind = kind;
        e.id = "tovan";
        e.rect = icon_rect;
        e.button = button;
        e.button_state = state;
        return e;
    };
    // None of these may toggle the panel: a press rather than a release, the right or middle
    // button, a double click and hover events.
    for (const TrayIconEvent& ignored : {event(TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Down),
                                         event(TrayIconEventKind::Click, MouseButton::Right, MouseButtonState::Up),
                                         event(TrayIconEventKind::Click, MouseButton::Middle, MouseButtonState::Up),
                                         event(TrayIconEventKind::DoubleClick, MouseButton::Left, MouseButtonState::Up),
                                         event(TrayIconEventKind::Enter, MouseButton::Left, MouseButtonState::Up),
                                         event(TrayIconEventKind::Move, MouseButton::Left, MouseButtonState::Up),
                                         event(TrayIconEventKind::Leave, MouseButton::Left, MouseButtonState::Up)}) {
        fake->tray_icon_event(ignored);
    }
    fake->pump();
    EXPECT_TRUE(panel_toggles.empty());
    fake->tray_icon_event(event(TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Up));
    fake->pump();
    // A left-button release toggles the panel anchored at the icon's rect.
    EXPECT_EQ(panel_toggles, std::vector<std::optional<Rect>>{icon_rect});
}

TEST_F(Tray, MenuEntriesDoTheirWork)
{
    build();
    // The window is hidden first so that "open" has to show it again.
    fake->set_visible("main", false);
    fake->choose_tray_menu_item("tovan", "open");
    fake->pump();
    EXPECT_TRUE(fake->window("main").visible);
    EXPECT_EQ(fake->window("main").scripts.back(), "window.tovanDesktopHidden=false");

    fake->set_visible("main", false);
    fake->choose_tray_menu_item("tovan", "pair-phone");
    fake->pump();
    EXPECT_TRUE(fake->window("main").visible);
    EXPECT_EQ(fake->window("main").scripts.back(),
              "if(window.tovanPairPhone){window.tovanPairPhone()}else{location.hash='pair-phone'}");

    // From the menu the panel is toggled without an anchor, and an unknown id does nothing at all.
    fake->choose_tray_menu_item("tovan", "panel");
    fake->choose_tray_menu_item("tovan", "reload");
    fake->choose_tray_menu_item("tovan", "update");
    fake->choose_tray_menu_item("tovan", "no-such-item");
    fake->pump();
    // The threads are joined before the counters are read, then cleared, because joining them
    // again in TearDown would throw.
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    EXPECT_EQ(panel_toggles, std::vector<std::optional<Rect>>{std::nullopt});
    EXPECT_EQ(reloads, 1) << "on a thread of its own";
    EXPECT_EQ(update_checks, 1);
    EXPECT_FALSE(fake->quit_requested());

    fake->choose_tray_menu_item("tovan", "quit");
    fake->pump();
    // Quitting from the menu ends the application with exit code 0.
    EXPECT_EQ(application->exit_code(), 0);
}

TEST_F(Tray, LoginEntrySwitchesTheItemAndShowsFailures)
{
    build();
    // The login item starts disabled here, so the first choice enables it.
    fake->choose_tray_menu_item("tovan", "login");
    fake->pump();
    EXPECT_TRUE(menu_entry("login").checked);
    EXPECT_EQ(menu_entry("login").text, "Start Tovan when I log in");

    // When the toggle fails, the check mark keeps the item's unchanged state and the entry's text
    // carries the failure.
    platform.login_item->fail_next_toggle("Tovan is running from a temporary place");
    fake->choose_tray_menu_item("tovan", "login");
    fake->pump();
    EXPECT_TRUE(menu_entry("login").checked) << "the check mark comes from the item";
    EXPECT_EQ(menu_entry("login").text, "Start at login didn't change: Tovan is running from a temporary place");

    fake->choose_tray_menu_item("tovan", "login");
    fake->pump();
    EXPECT_FALSE(menu_entry("login").checked);
    EXPECT_EQ(menu_entry("login").text, "Start Tovan when I log in");
    // All three toggles reached the login item, the failed one included, each with the same owner.
    EXPECT_EQ(platform.login_item->owners(), (std::vector<std::string>(3, "app.tovan.test")));
    // Each toggle ran on the test's own thread rather than through start_thread.
    for (std::thread::id id : platform.login_item->calling_threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

} // namespace
} // namespace tovan
