// The application menu as a menu bar: where it shows, items reached by accelerator, the
// predefined editing items acting on the page, and Quit ending the application.

#include "gtk_app_fixture.h"

namespace tovan::test {
namespace {

using namespace std::chrono_literals;

// The submenus sit at fixed positions that the tests index: 0 the application's, 1 File, 2 Edit, 3
// Help. The About name and version are what the About test compares, and "CmdOrCtrl+W" is the
// accelerator that the accelerator tests press as ctrl+w.
Menu app_menu()
{
    return Menu{{
        MenuEntry::submenu("Tovan", {MenuEntry::about("Tovan", "0.1.12"), MenuEntry::separator(),
                                     MenuEntry::predefined_item(PredefinedItem::Services),
                                     MenuEntry::predefined_item(PredefinedItem::Quit)}),
        MenuEntry::submenu("File", {MenuEntry::item("tovan-close-window", "Close Window", "CmdOrCtrl+W")}),
        MenuEntry::submenu("Edit", {MenuEntry::predefined_item(PredefinedItem::Copy),
                                    MenuEntry::predefined_item(PredefinedItem::SelectAll)}),
        MenuEntry::submenu("Help", {}, SubmenuRole::Help),
    }};
}

// Expects the window's single child to be a container holding the bar beside the page. It returns
// null when no child is a menu bar, as for an undecorated window. With no break, the last bar
// found wins.
GtkWidget* menu_bar_of(GtkWidget* window)
{
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    GtkWidget* bar = nullptr;
    for (GList* child = children; child; child = child->next) {
        if (GTK_IS_MENU_BAR(child->data)) bar = GTK_WIDGET(child->data);
    }
    // gtk_container_get_children returns a new list that the caller frees; the widgets in it stay
    // owned by their container.
    g_list_free(children);
    return bar;
}

// The item of the menu bar's first submenu (the application's) with this label, or null.
GtkWidget* application_item(GtkWidget* bar, const std::string& label)
{
    GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
    // Index 0 is the application's submenu in app_menu.
    GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(tops, 0)));
    g_list_free(tops);
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    GtkWidget* found = nullptr;
    for (GList* item = items; item; item = item->next) {
        const char* text =
            GTK_IS_SEPARATOR_MENU_ITEM(item->data) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
        if (text && label == text) found = GTK_WIDGET(item->data);
    }
    g_list_free(items);
    return found;
}

// Starts the app with app_menu and records the id of each menu event in chosen. The tests expect
// predefined items such as Quit, Copy and Select All to add nothing there.
class GtkMenuBar : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        AppBuilder builder;
        builder.menu([](const AppHandle&) -> Result<Menu> { return app_menu(); })
            .on_menu_event([this](const AppHandle&, const MenuEvent& event) { chosen.push_back(event.id); });
        start(std::move(builder));
    }

    GtkWidget* menu_bar(const std::string& label) const { return menu_bar_of(driver.backend().native_window(label)); }

    // The labels of a menu bar's submenu, in order.
    std::vector<std::string> labels(GtkWidget* bar, int submenu) const
    {
        GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
        GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(tops, static_cast<guint>(submenu))));
        g_list_free(tops);
        std::vector<std::string> labels;
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* item = items; item; item = item->next) {
            // Separators are reported as "-" and unlabelled items as "". Labels keep their
            // mnemonic underscores, as in "_Quit".
            const char* label =
                GTK_IS_SEPARATOR_MENU_ITEM(item->data) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
            labels.emplace_back(label ? label : "");
        }
        g_list_free(items);
        return labels;
    }

    std::vector<std::string> chosen;
};

TEST_F(GtkMenuBar, DecoratedWindowsOfTheApplicationCarryTheMenuBar)
{
    build(config("main"));
    WindowConfig panel = config("panel");
    // Undecorated, so this window is expected to get no menu bar.
    panel.decorations = false;
    build(panel);
    GtkWidget* bar = menu_bar("main");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(menu_bar("panel"), nullptr);
    // Items without a counterpart here are left out.
    EXPECT_EQ(labels(bar, 0), (std::vector<std::string>{"About Tovan", "-", "_Quit"}));
    EXPECT_EQ(labels(bar, 1), (std::vector<std::string>{"Close Window"}));
    EXPECT_EQ(labels(bar, 2), (std::vector<std::string>{"_Copy", "Select _All"}));
}

TEST_F(GtkMenuBar, AcceleratorChoosesTheItem)
{
    Window window = build(config("main"));
    // The keys go to the focused window, so focus is asked for and awaited before xdotool presses
    // them.
    ASSERT_TRUE(window.set_focus());
    ASSERT_TRUE(pump_until([&] { return window.is_focused().value_or(false); }, contract::WAIT));
    Result<ProgramRun> keys = press_keys("ctrl+w");
    ASSERT_TRUE(keys && keys->exit_status == 0);
    ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }, contract::WAIT)) << "the accelerator chose nothing";
    EXPECT_EQ(chosen, std::vector<std::string>{"tovan-close-window"});
}

TEST_F(GtkMenuBar, CtrlQEndsTheApplicationThroughTheExitEvent)
{
    Window window = build(config("main"));
    ASSERT_TRUE(window.set_focus());
    ASSERT_TRUE(pump_until([&] { return window.is_focused().value_or(false); }, contract::WAIT));
    Result<ProgramRun> keys = press_keys("ctrl+q");
    ASSERT_TRUE(keys && keys->exit_status == 0);
    ASSERT_TRUE(pump_until([&] { return app->exit_code().has_value(); }, contract::WAIT))
        << "Ctrl+Q did not end the application";
    EXPECT_EQ(app->exit_code(), 0);
    ASSERT_FALSE(run_events.empty());
    EXPECT_EQ(run_events.back().kind, RunEventKind::Exit);
    EXPECT_EQ(run_events.back().exit_code, 0);
    EXPECT_FALSE(handle().get_window("main").has_value());
    EXPECT_TRUE(chosen.empty());
}

TEST_F(GtkMenuBar, AWindowAPageOpenedTakesTheCloseWindowAccelerator)
{
    // A window built from a page's window.open goes through on_new_window, not build(), yet must
    // still carry the bar and its accelerators.
    std::optional<Window> main = main_with_popup();
    ASSERT_TRUE(main);
    std::optional<Window> popup = handle().get_window("popup-1");
    ASSERT_TRUE(popup);
    ASSERT_NE(menu_bar("popup-1"), nullptr);
    ASSERT_TRUE(popup->set_focus());
    ASSERT_TRUE(pump_until([&] { return popup->is_focused().value_or(false); }, contract::WAIT));
    Result<ProgramRun> keys = press_keys("ctrl+w");
    ASSERT_TRUE(keys && keys->exit_status == 0);
    ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }, contract::WAIT)) << "the accelerator chose nothing";
    EXPECT_EQ(chosen, std::vector<std::string>{"tovan-close-window"});
}

TEST_F(GtkMenuBar, AboutShowsTheNameAndVersion)
{
    build(config("main"));
    GtkWidget* about = application_item(menu_bar("main"), "About Tovan");
    ASSERT_NE(about, nullptr);
    gtk_menu_item_activate(GTK_MENU_ITEM(about));
    GtkWidget* window = driver.backend().native_window("main");
    // The dialog is found through the window's "gtk-about-dialog" object data and destroyed here
    // so it does not outlive the test.
    auto* dialog = static_cast<GtkAboutDialog*>(g_object_get_data(G_OBJECT(window), "gtk-about-dialog"));
    ASSERT_NE(dialog, nullptr) << "no About dialog";
    EXPECT_STREQ(gtk_about_dialog_get_program_name(dialog), "Tovan");
    EXPECT_STREQ(gtk_about_dialog_get_version(dialog), "0.1.12");
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

TEST_F(GtkApp, ChoosingQuitEndsTheRunningLoopWithCodeZero)
{
    context.config.windows.push_back(config("main"));
    AppBuilder builder;
    builder.menu([](const AppHandle&) -> Result<Menu> { return app_menu(); });
    Result<App> built = builder.build(context, driver.make_backend());
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(built).value());

    // Should Quit do nothing, the loop still ends, with a code that fails the test.
    constexpr int TIMED_OUT = 3;
    AppHandle app_handle = app->handle();
    // A guard ends a hung loop after WAIT with TIMED_OUT. app_handle is a local that stays alive
    // until the test returns, so the pointer given to the callback stays valid.
    guint guard = g_timeout_add(
        static_cast<guint>(std::chrono::milliseconds(contract::WAIT).count()),
        +[](gpointer data) {
            static_cast<AppHandle*>(data)->exit(TIMED_OUT);
            return G_SOURCE_REMOVE;
        },
        &app_handle);
    bool activated = false;
    Result<int> code = app->run([&](const AppHandle& running, const RunEvent& event) {
        run_events.push_back(event);
        if (event.kind != RunEventKind::Ready) return;
        // Posted once Ready arrives so that the window and its bar exist. activated tells a
        // missing Quit item apart from a Quit that did nothing.
        running.post([this, &activated] {
            GtkWidget* quit = application_item(menu_bar_of(driver.backend().native_window("main")), "_Quit");
            if (!quit) return;
            activated = true;
            gtk_menu_item_activate(GTK_MENU_ITEM(quit));
        });
    });
    // When the guard fired it already removed itself by returning G_SOURCE_REMOVE, so it is
    // removed here only in the other cases.
    if (!code || *code != TIMED_OUT) g_source_remove(guard);

    ASSERT_TRUE(activated) << "the application menu has no Quit";
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
    ASSERT_FALSE(run_events.empty());
    EXPECT_EQ(run_events.back().kind, RunEventKind::Exit);
    EXPECT_EQ(run_events.back().exit_code, 0);
}

TEST_F(GtkMenuBar, EditingItemsActOnThePage)
{
    loaded_window(config("main"), contract::FIRST_PAGE);
    GtkWidget* bar = menu_bar("main");
    ASSERT_NE(bar, nullptr);
    GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
    // Edit is the third submenu. Its items 0 and 1 are Copy and Select All, in app_menu's order.
    GtkWidget* edit = gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(tops, 2)));
    g_list_free(tops);
    GList* items = gtk_container_get_children(GTK_CONTAINER(edit));
    GtkWidget* copy = GTK_WIDGET(g_list_nth_data(items, 0));
    GtkWidget* select_all = GTK_WIDGET(g_list_nth_data(items, 1));
    g_list_free(items);

    gtk_menu_item_activate(GTK_MENU_ITEM(select_all));
    // Selection happens in the engine, so the page is polled until its selected text holds
    // "Loaded", text that the loaded first page carries.
    ASSERT_TRUE(poll_until(
        [&] {
            Result<nlohmann::json> selected = call_in_page(view("main"), "return String(getSelection());", {});
            return selected && selected->get<std::string>().find("Loaded") != std::string::npos;
        },
        contract::WAIT))
        << "Select All selected nothing";
    gtk_menu_item_activate(GTK_MENU_ITEM(copy));
    std::string copied;
    poll_until(
        [&] {
            // gtk_clipboard_wait_for_text spins a nested loop until the clipboard answers. The
            // returned string is newly allocated, hence the g_free.
            gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            copied = text ? text : "";
            g_free(text);
            return copied.find("Loaded") != std::string::npos;
        },
        contract::WAIT);
    EXPECT_NE(copied.find("Loaded"), std::string::npos) << copied;
    // Predefined editing items act on the page directly and are not reported as menu events.
    EXPECT_TRUE(chosen.empty());
}

} // namespace
} // namespace tovan::test
