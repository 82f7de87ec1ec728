/*
 * Checks the menu layer against a fake platform backend. Accelerator strings either parse into
 * modifier bits plus a key name or are refused, and menus are checked for ids. The application
 * menu and tray menus are built through AppBuilder or the app handle, and the fake records them.
 * Events injected on the fake must reach the handlers registered with the builder or the tray
 * config, in the order they were sent. Tests using the FakeApp fixture call start to build the app
 * before touching handle() or fake; the Tray fixture does this in SetUp.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fake_app.h"

namespace tovan::testing {
namespace {

// Each case traces one spelling. CmdOrCtrl maps to Control and Option to Alt. Case and spaces
// around '+' are ignored. The key name is normalised, so 'space' comes back as 'Space'. A bare key
// such as F24 gives a modifier mask of 0.
TEST(Accelerator, ReadsModifiersAndKeys)
{
    struct Case {
        const char* text;
        unsigned modifiers;
        const char* key;
    } cases[] = {
        {"CmdOrCtrl+W", Modifier::Control | Modifier::None, "W"},
        {"Shift+Alt+F5", Modifier::Shift | Modifier::Alt, "F5"},
        {"Super+space", Modifier::Super | Modifier::None, "Space"},
        {"ctrl + shift + 1", Modifier::Control | Modifier::Shift, "1"},
        {"F24", 0, "F24"},
        {"Option+PageDown", Modifier::Alt | Modifier::None, "PageDown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<Accelerator> parsed = parse_accelerator(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->modifiers, c.modifiers);
        EXPECT_EQ(parsed->key, c.key);
    }
}

TEST(Accelerator, RefusesWhatAMenuCannotUse)
{
    // The refused inputs are: an empty text, a modifier with no key, an unknown modifier, a
    // repeated modifier, F0 and F25 on either side of the accepted F24, a key of more than one
    // character, and '+' as the key.
    for (const char* text : {"", "CmdOrCtrl+", "Hyper+W", "Ctrl+Ctrl+W", "Ctrl+F25", "Ctrl+F0", "Ctrl+WW", "Ctrl++"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_accelerator(text).ok());
    }
}

TEST(MenuItems, AnAcceleratorThatDoesNotParseIsLeftOff)
{
    // A bad accelerator does not make the item fail: the item is still built and its accelerator
    // is left as std::nullopt, while a good one is stored parsed.
    EXPECT_EQ(MenuEntry::item("close", "Close", "CmdOrCtrl+W").accelerator,
              (Accelerator{static_cast<unsigned>(Modifier::Control), "W"}));
    EXPECT_EQ(MenuEntry::item("close", "Close", "Nonsense+W").accelerator, std::nullopt);
}

TEST(MenuItems, IdsMustBePresentAndUnique)
{
    // Ids are checked across the whole tree. The two 'a' entries sit in different submenus and are
    // of different kinds, yet the duplicate is still reported. Empty ids are refused for items and
    // submenus alike, while separators and predefined items carry no id and pass.
    Menu nested{{MenuEntry::submenu("File", {MenuEntry::item("a", "A")}),
                 MenuEntry::submenu("Edit", {MenuEntry::check("a", "A again", false)})}};
    Status duplicate = validate_menu(nested);
    ASSERT_FALSE(duplicate.ok());
    EXPECT_EQ(duplicate.error(), "The menu id \"a\" is used twice.");
    EXPECT_FALSE(validate_menu(Menu{{MenuEntry::item("", "Nameless")}}).ok());
    EXPECT_FALSE(validate_menu(Menu{{MenuEntry::submenu("", {})}}).ok());
    EXPECT_TRUE(validate_menu(Menu{{MenuEntry::separator(), MenuEntry::predefined_item(PredefinedItem::Quit)}}).ok());
}

// Four top-level submenus. The tests below index into them, so entries[1] is File, whose first
// child is close-window, and entries[2] carries the Window role.
Menu app_menu()
{
    return Menu{{
        MenuEntry::submenu("Tovan", {MenuEntry::about("Tovan", "1.2.3"), MenuEntry::separator(),
                                     MenuEntry::predefined_item(PredefinedItem::Quit)}),
        MenuEntry::submenu("File", {MenuEntry::item("close-window", "Close Window", "CmdOrCtrl+W")}),
        MenuEntry::submenu("Window", {MenuEntry::predefined_item(PredefinedItem::Minimize)}, SubmenuRole::Window),
        MenuEntry::submenu("Help", {}, SubmenuRole::Help),
    }};
}

// The menu callback must run exactly once, on the main thread, during start. choose_menu_item
// forwards any id, and 'other' is not in the menu, so the handler receives the ids the fake sends
// without them being matched against the built menu.
TEST_F(FakeApp, TheApplicationMenuIsBuiltOnceAndItsEventsReachTheHandler)
{
    int built = 0;
    std::vector<std::string> chosen;
    start(std::move(AppBuilder()
                        .menu([&](const AppHandle& app) -> Result<Menu> {
                            ++built;
                            EXPECT_TRUE(app.on_main_thread());
                            return app_menu();
                        })
                        .on_menu_event([&](const AppHandle&, const MenuEvent& event) { chosen.push_back(event.id); })));
    EXPECT_EQ(built, 1);
    ASSERT_TRUE(fake->app_menu().has_value());
    ASSERT_EQ(fake->app_menu()->entries.size(), 4u);
    EXPECT_EQ(fake->app_menu()->entries[2].role, SubmenuRole::Window);
    EXPECT_EQ(fake->app_menu()->entries[1].children[0].id, "close-window");
    fake->choose_menu_item("close-window");
    fake->choose_menu_item("other");
    EXPECT_EQ(chosen, (std::vector<std::string>{"close-window", "other"}));
}

TEST(AppMenu, AMenuThatCannotBeBuiltFailsTheBuild)
{
    // A menu can fail the build in two ways: the callback's own error, and a backend refusal set
    // with fail_app_menu. In both cases the message reaches the Result<App> unchanged, and no App
    // is returned.
    Result<App> refused = AppBuilder()
                              .menu([](const AppHandle&) -> Result<Menu> { return fail("no submenu"); })
                              .build(test_context(), std::make_unique<FakeBackend>());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no submenu");

    auto backend = std::make_unique<FakeBackend>();
    backend->fail_app_menu("the menu bar is gone");
    Result<App> system_refused = AppBuilder()
                                     .menu([](const AppHandle&) -> Result<Menu> { return app_menu(); })
                                     .build(test_context(), std::move(backend));
    ASSERT_FALSE(system_refused.ok());
    EXPECT_EQ(system_refused.error(), "the menu bar is gone");
}

class Tray : public FakeApp {
protected:
    // Starting in SetUp gives every tray test a live handle. config() builds a fresh
    // TrayIconConfig on each call, which lets a test create the same tray twice.
    void SetUp() override { start(); }

    TrayIconConfig config()
    {
        TrayIconConfig tray;
        tray.id = "tovan";
        // A 1x1 image whose pixel buffer is four RGBA bytes; the first test expects these bytes
        // back unchanged on the fake tray.
        tray.icon = RgbaImage{1, 1, {0, 113, 227, 255}};
        tray.tooltip = "Tovan";
        tray.menu =
            Menu{{MenuEntry::item("open", "Open Tovan"), MenuEntry::check("login", "Start Tovan when I log in", false),
                  MenuEntry::separator(), MenuEntry::item("quit", "Quit Tovan")}};
        tray.menu_on_left_click = false;
        // Both handlers append to seen, so one vector records icon and menu events in arrival
        // order. An icon event is written as, for example, 'icon left down'.
        tray.on_menu_event = [this](const AppHandle&, const MenuEvent& event) { seen.push_back("menu " + event.id); };
        tray.on_icon_event = [this](const AppHandle&, const TrayIconEvent& event) {
            seen.push_back(std::string("icon ") + (event.button == MouseButton::Left ? "left" : "other") +
                           (event.button_state == MouseButtonState::Up ? " up" : " down"));
        };
        return tray;
    }

    std::vector<std::string> seen;
};

TEST_F(Tray, IsBuiltWithItsSettingsAndFoundByItsId)
{
    // tray_by_id finds nothing before creation and the tray afterwards. The fake keeps the
    // config's tooltip, left-click setting and pixels, and icon_is_template is false because
    // config() never sets it. A second create with the same id is refused with a message naming
    // the id.
    EXPECT_FALSE(handle().tray_by_id("tovan").has_value());
    Result<TrayIcon> tray = handle().create_tray(config());
    ASSERT_TRUE(tray.ok()) << tray.error();
    ASSERT_TRUE(handle().tray_by_id("tovan").has_value());
    const FakeTray& built = fake->tray("tovan");
    EXPECT_EQ(built.tooltip, "Tovan");
    EXPECT_FALSE(built.menu_on_left_click);
    EXPECT_FALSE(built.icon_is_template);
    EXPECT_EQ(built.icon->rgba, (std::vector<uint8_t>{0, 113, 227, 255}));

    Result<TrayIcon> again = handle().create_tray(config());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "A menu-bar item with the id \"tovan\" already exists.");
}

TEST_F(Tray, ASystemRefusalIsReported)
{
    // The backend's message comes back as the error, and the failed tray is not registered under
    // its id.
    fake->fail_tray_creation("no status notifier host");
    Result<TrayIcon> tray = handle().create_tray(config());
    ASSERT_FALSE(tray.ok());
    EXPECT_EQ(tray.error(), "no status notifier host");
    EXPECT_FALSE(handle().tray_by_id("tovan").has_value());
}

TEST_F(Tray, EventsReachItsHandlersInOrder)
{
    // A press and a release are two separate icon events, followed by a menu choice, and seen must
    // hold all three in that order.
    ASSERT_TRUE(handle().create_tray(config()).ok());
    TrayIconEvent click;
    click.id = "tovan";
    click.button = MouseButton::Left;
    click.button_state = MouseButtonState::Down;
    fake->tray_icon_event(click);
    click.button_state = MouseButtonState::Up;
    fake->tray_icon_event(click);
    fake->choose_tray_menu_item("tovan", "quit");
    EXPECT_EQ(seen, (std::vector<std::string>{"icon left down", "icon left up", "menu quit"}));
}

TEST_F(Tray, ItsItemsTitleAndIconChangeFromAnyThread)
{
    Result<TrayIcon> created = handle().create_tray(config());
    ASSERT_TRUE(created.ok());
    fake->set_tray_rect("tovan", Rect{LogicalPosition{1200, 0}, LogicalSize{30, 24}});
    // The tray handle is copied into a worker thread. This thread keeps servicing the fake's main
    // loop through pump_until until the worker's future is ready or wait_limit runs out, so the
    // worker's calls can complete.
    auto changed = std::async(std::launch::async, [tray = *created]() -> Result<std::optional<Rect>> {
        for (Status status :
             {tray.set_tooltip("Tovan · 2 working"), tray.set_title("Recording"), tray.set_item_checked("login", true),
              tray.set_item_text("login", "Start at login didn't change")}) {
            if (!status) return fail(status.error());
        }
        // An unknown item id must give an error; the worker turns an unexpected success into a
        // failure.
        Status missing = tray.set_item_checked("nothing", true);
        if (missing) return fail("an unknown item was changed");
        return tray.rect();
    });
    ASSERT_TRUE(fake->pump_until([&] { return changed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 wait_limit));
    Result<std::optional<Rect>> rect = changed.get();
    ASSERT_TRUE(rect.ok()) << rect.error();
    EXPECT_EQ(*rect, (Rect{LogicalPosition{1200, 0}, LogicalSize{30, 24}}));
    const FakeTray& tray = fake->tray("tovan");
    EXPECT_EQ(tray.tooltip, "Tovan · 2 working");
    EXPECT_EQ(tray.title, "Recording");
    // The login check item is the second entry of config()'s menu.
    const MenuEntry& login = tray.menu->entries[1];
    EXPECT_TRUE(login.checked);
    EXPECT_EQ(login.text, "Start at login didn't change");
}

} // namespace
} // namespace tovan::testing
