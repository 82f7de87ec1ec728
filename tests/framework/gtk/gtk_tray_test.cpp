// The menu-bar item on a real desktop: an X11 tray icon that reports clicks with its rectangle,
// an indicator registered with a StatusNotifier host, and the failure without either.

#include "framework/gtk/gtk_tray.h"
#include "gtk_app_fixture.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace tovan::test {
namespace {

using namespace std::chrono_literals;

RgbaImage square_icon()
{
    // Each of the 32 by 32 pixels appends the same four bytes, so rgba ends with 32 × 32 × 4 =
    // 4096 bytes in row order. The indicator test later reads back the first pixel of the image
    // the host is pointed at and compares it with these four bytes.
    RgbaImage icon{32, 32, {}};
    for (int i = 0; i < 32 * 32; ++i) icon.rgba.insert(icon.rgba.end(), {0x00, 0x71, 0xe3, 0xff});
    return icon;
}

// The order of entries matters to the tests below. The first entry is "open", which a Down and
// Return from the keyboard chooses. Child index 1 of the native menu is the "login" check item.
// The last child is the predefined Quit.
Menu tray_menu()
{
    return Menu{{MenuEntry::item("open", "Open Tovan"), MenuEntry::check("login", "Start at login", false),
                 MenuEntry::separator(), MenuEntry::item("quit", "Quit Tovan"),
                 MenuEntry::predefined_item(PredefinedItem::Quit)}};
}

// Starts the application in SetUp, so each test can create a tray at once. The two vectors collect
// what the tray's callbacks deliver, in order of arrival.
class GtkTrayTest : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        start();
    }

    // Builds the same item each time: id "tovan", the square icon and the five-entry menu. The
    // caller chooses only menu_on_left_click. The callbacks capture this, so they append to the
    // fixture's own vectors.
    Result<TrayIcon> create(bool menu_on_left_click)
    {
        TrayIconConfig config;
        config.id = "tovan";
        config.icon = square_icon();
        config.tooltip = "Tovan";
        config.menu = tray_menu();
        config.menu_on_left_click = menu_on_left_click;
        // Only the id of the chosen entry is kept. The tests compare these ids with the menu's own
        // ids, such as "open".
        config.on_menu_event = [this](const AppHandle&, const MenuEvent& event) { chosen.push_back(event.id); };
        // The whole event is kept, so the tests can check its button, state, id and rectangle.
        config.on_icon_event = [this](const AppHandle&, const TrayIconEvent& event) { clicks.push_back(event); };
        return handle().create_tray(std::move(config));
    }

    std::vector<std::string> chosen;
    std::vector<TrayIconEvent> clicks;
};

TEST_F(GtkTrayTest, WithoutAnyTrayTheItemCannotBeMade)
{
    // If any X11 tray already ran on the display, creation could succeed, and the failure path
    // would not be exercised.
    ASSERT_FALSE(x11_system_tray_available()) << "a tray host from elsewhere runs on this display";
    Result<TrayIcon> tray = create(false);
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error(), "No system tray runs on this desktop, so the menu-bar item cannot be shown.");
}

// Runs trayer as the X11 tray host for each test and tears it down with the fixture.
class X11TrayTest : public GtkTrayTest {
protected:
    void SetUp() override
    {
        GtkTrayTest::SetUp();
        if (IsSkipped()) return;
        TOVAN_REQUIRE_X11("an X11 system tray holds only the icons of X11 programs.");
        // The tray height of 32 matches the 32-pixel icon.
        Result<BackgroundProgram> host =
            BackgroundProgram::start({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                                      "--height", "32", "--SetDockType", "false", "--transparent", "false"});
        ASSERT_TRUE(host) << host.error();
        tray_host.emplace(std::move(host).value());
        // trayer starts asynchronously, so the test pumps events until x11_system_tray_available
        // reports it. Creating the icon earlier would take the path that has no tray.
        ASSERT_TRUE(pump_until([] { return x11_system_tray_available(); }, contract::WAIT)) << "trayer did not start";
    }

    // Where the icon sits once the tray has settled it: the tray first embeds it at a size of
    // one pixel and may resize it again when it lays out its icons.
    Rect embedded_rect(const TrayIcon& tray)
    {
        // The loop samples every 150 ms and stops once two samples in a row are equal and wider
        // than one pixel. For example, samples of 1×1, then 32×32, then 32×32 stop on the third.
        // An error from rect() counts as no rectangle and breaks the run of equal samples. At the
        // deadline, the last sample is returned, or an empty Rect if there was none.
        std::optional<Rect> previous;
        std::optional<Rect> rect;
        auto deadline = std::chrono::steady_clock::now() + contract::WAIT;
        while (std::chrono::steady_clock::now() < deadline) {
            previous = rect;
            pump_for(150ms);
            Result<std::optional<Rect>> current = tray.rect();
            rect = current ? *current : std::nullopt;
            if (rect && std::get<PhysicalSize>(rect->size).width > 1 && rect == previous) break;
        }
        EXPECT_TRUE(rect) << "the icon never showed in the tray";
        return rect.value_or(Rect{});
    }

    void click(const Rect& rect, int button)
    {
        // The pointer goes to the centre of the rectangle. A 32×32 icon at (10, 0) is clicked at
        // (26, 16). In xdotool's numbering, button 1 is the left button and 3 is the right.
        auto position = std::get<PhysicalPosition>(rect.position);
        auto size = std::get<PhysicalSize>(rect.size);
        Result<ProgramRun> clicked = run_program(
            {"xdotool", "mousemove", std::to_string(position.x + static_cast<int>(size.width / 2)),
             std::to_string(position.y + static_cast<int>(size.height / 2)), "click", std::to_string(button)},
            10s);
        ASSERT_TRUE(clicked && clicked->exit_status == 0);
    }

    std::optional<BackgroundProgram> tray_host;
};

TEST_F(X11TrayTest, LeftClicksReachTheHandlerWithTheIconsRectangle)
{
    Result<TrayIcon> tray = create(false);
    ASSERT_TRUE(tray) << tray.error();
    // trayer runs, so the backend must have chosen the X11 icon and not an indicator.
    ASSERT_TRUE(driver.backend().tray_is_x11_icon("tovan"));
    Rect rect = embedded_rect(*tray);
    click(rect, 1);
    // One left click yields exactly two events, a press and a release. Both must carry the
    // rectangle measured after the tray settled.
    ASSERT_TRUE(pump_until([&] { return clicks.size() == 2; }, contract::WAIT)) << "no click arrived";
    for (const TrayIconEvent& event : clicks) {
        EXPECT_EQ(event.kind, TrayIconEventKind::Click);
        EXPECT_EQ(event.id, "tovan");
        EXPECT_EQ(event.button, MouseButton::Left);
        EXPECT_EQ(event.rect, rect);
    }
    EXPECT_EQ(clicks[0].button_state, MouseButtonState::Down);
    EXPECT_EQ(clicks[1].button_state, MouseButtonState::Up);
    GtkWidget* menu = driver.backend().native_tray_menu("tovan");
    // With menu_on_left_click false, a left click reports the click and leaves the menu unmapped.
    EXPECT_FALSE(gtk_widget_get_mapped(menu));
}

TEST_F(X11TrayTest, RightClickOpensTheMenuWhoseItemsReachTheHandler)
{
    Result<TrayIcon> tray = create(false);
    ASSERT_TRUE(tray) << tray.error();
    Rect rect = embedded_rect(*tray);
    // Button 3 opens the menu. The handler receives no click event for it, which clicks.empty()
    // checks.
    click(rect, 3);
    GtkWidget* menu = driver.backend().native_tray_menu("tovan");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(menu); }, contract::WAIT)) << "the menu did not open";
    EXPECT_TRUE(clicks.empty());
    // The first item, chosen with the keyboard like a user would.
    Result<ProgramRun> keys = run_program({"xdotool", "key", "Down", "Return"}, 10s);
    ASSERT_TRUE(keys && keys->exit_status == 0);
    ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }, contract::WAIT)) << "no item was chosen";
    EXPECT_EQ(chosen, std::vector<std::string>{"open"});
}

TEST_F(X11TrayTest, ThePredefinedQuitEndsTheApplicationThroughTheExitEvent)
{
    Result<TrayIcon> tray = create(false);
    ASSERT_TRUE(tray) << tray.error();
    // The predefined Quit is the menu's last child. It is activated directly, so no pointer or
    // tray geometry is involved.
    GList* items = gtk_container_get_children(GTK_CONTAINER(driver.backend().native_tray_menu("tovan")));
    auto* quit = GTK_MENU_ITEM(g_list_last(items)->data);
    g_list_free(items);
    // The underscore in "_Quit" is GTK's mnemonic marker.
    ASSERT_STREQ(gtk_menu_item_get_label(quit), "_Quit");
    gtk_menu_item_activate(quit);
    ASSERT_TRUE(pump_until([&] { return app->exit_code().has_value(); }, contract::WAIT))
        << "Quit did not end the application";
    // Quit ends the run with exit code 0, and the last run event is Exit. The predefined item does
    // not pass through on_menu_event, so chosen stays empty.
    EXPECT_EQ(app->exit_code(), 0);
    ASSERT_FALSE(run_events.empty());
    EXPECT_EQ(run_events.back().kind, RunEventKind::Exit);
    EXPECT_TRUE(chosen.empty());
}

TEST_F(X11TrayTest, ItemsChangeWithoutBeingChosen)
{
    Result<TrayIcon> tray = create(true);
    ASSERT_TRUE(tray) << tray.error();
    // These setters change the menu, tooltip and icon from code. None of them may count as the
    // user choosing an item.
    ASSERT_TRUE(tray->set_item_checked("login", true));
    ASSERT_TRUE(tray->set_item_text("login", "Start at login didn't change"));
    ASSERT_TRUE(tray->set_tooltip("Tovan · 2 working"));
    ASSERT_TRUE(tray->set_icon(square_icon()));
    // "open" is a plain item and not a check item, so checking it fails. "missing" is no id in the
    // menu, so setting its text fails too.
    EXPECT_FALSE(tray->set_item_checked("open", true));
    EXPECT_FALSE(tray->set_item_text("missing", "x"));
    // The pause gives any wrongly emitted menu event time to arrive before the test checks that
    // chosen is still empty.
    pump_for(100ms);
    EXPECT_TRUE(chosen.empty());
    GList* items = gtk_container_get_children(GTK_CONTAINER(driver.backend().native_tray_menu("tovan")));
    auto* login = GTK_CHECK_MENU_ITEM(g_list_nth_data(items, 1));
    EXPECT_TRUE(gtk_check_menu_item_get_active(login));
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(login)), "Start at login didn't change");
    g_list_free(items);
}

// A StatusNotifier host of the test's own on the session bus, served from a thread of its own so
// that the application's blocking questions to it are answered.
class FakeStatusNotifierWatcher {
public:
    // m_thread is the last member declared, so the mutex, the condition variable and the flags
    // exist before serve() starts on it. The constructor blocks until serve() has requested the
    // bus name, or until 10 seconds pass. So owns_name() is settled when the constructor returns.
    FakeStatusNotifierWatcher() : m_thread([this] { serve(); })
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait_for(lock, 10s, [this] { return m_started; });
    }
    // Stops the loop that serve() runs, then waits for the thread to unregister the object and
    // release the name.
    ~FakeStatusNotifierWatcher()
    {
        g_main_loop_quit(m_loop);
        m_thread.join();
    }
    bool owns_name() const { return m_owned; }
    std::vector<std::string> items() const
    {
        std::lock_guard lock(m_mutex);
        return m_items;
    }

private:
    // Introspection data for the object at /StatusNotifierWatcher. The vtable below answers its
    // methods and properties.
    static constexpr const char* INTERFACE = R"(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

    // The new context is pushed as this thread's default before the object is registered. GDBus
    // then dispatches the object's calls there, on this thread's loop, and not on the test
    // thread's loop, which may be blocked.
    void serve()
    {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE, nullptr);
        // The vtable is static because GDBus keeps a pointer to it for as long as the object is
        // registered. The unary plus turns each capture-free lambda into a plain function pointer.
        // The watcher arrives through the self argument.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                auto* watcher = static_cast<FakeStatusNotifierWatcher*>(self);
                // Only RegisterStatusNotifierItem is recorded, as "sender item": the caller's
                // unique bus name and the argument it passed. Every method, including
                // RegisterStatusNotifierHost, gets an empty reply.
                if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
                    const gchar* item = nullptr;
                    g_variant_get(parameters, "(&s)", &item);
                    // items() reads m_items from the test's thread, so every write takes the same
                    // lock.
                    std::lock_guard lock(watcher->m_mutex);
                    watcher->m_items.push_back(std::string(sender) + " " + item);
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                gpointer) -> GVariant* {
                // A host is always reported as registered, and the protocol version as 0. Any
                // other property, such as RegisteredStatusNotifierItems, reads as an empty string
                // array, whatever has registered.
                if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
                if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr,
            {}};
        // Without a session bus, nothing is registered, no name is requested, and owns_name()
        // stays false.
        guint object = bus ? g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                                               &vtable, this, nullptr, nullptr)
                           : 0;
        // RequestName is sent with flag 4, which D-Bus defines as "do not queue". If another
        // process already holds the name, the request fails at once instead of waiting in line.
        GVariant* owned = bus ? g_dbus_connection_call_sync(
                                    bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                              : nullptr;
        if (owned) {
            guint32 answer = 0;
            g_variant_get(owned, "(u)", &answer);
            // A reply of 1 is D-Bus's "primary owner". Any other answer leaves the name with
            // someone else.
            m_owned = answer == 1;
            g_variant_unref(owned);
        }
        {
            // m_started is set under the lock, and the waiting constructor is woken only after the
            // name request has been answered.
            std::lock_guard lock(m_mutex);
            m_started = true;
        }
        m_ready.notify_all();
        // Runs until the destructor calls g_main_loop_quit.
        g_main_loop_run(m_loop);
        if (bus) {
            g_dbus_connection_unregister_object(bus, object);
            // Releasing the name lets a later test's watcher request it again.
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // The mutex guards m_started and m_items.
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    // m_owned is atomic because the serving thread writes it and owns_name() reads it without the
    // lock.
    std::atomic<bool> m_owned{false};
    std::vector<std::string> m_items;
    // m_loop is created on the serving thread and quit from the destructor.
    GMainLoop* m_loop = nullptr;
    // Declared last on purpose, as the constructor's comment explains.
    std::thread m_thread;
};

// Reads one property of a StatusNotifier item without blocking the loop that serves it.
Result<GVariant*> item_property(const std::string& service, const std::string& path, const char* property)
{
    // The item is served on the test thread's own loop. A synchronous call from that thread would
    // block the loop that has to answer. So the call is asynchronous, and pump_until drives the
    // loop until the reply arrives.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    struct Answer {
        bool done = false;
        GVariant* value = nullptr;
    };
    // The callback owns a heap copy of the shared pointer and frees it through the unique_ptr. If
    // pump_until gives up first and this function returns, a late reply still writes into a live
    // Answer.
    auto answer = std::make_shared<Answer>();
    g_dbus_connection_call(
        bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Answer>> holder(static_cast<std::shared_ptr<Answer>*>(data));
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply) {
                // Unpacking "(v)" hands out a new reference to the inner value, which the caller
                // must unref.
                g_variant_get(reply, "(v)", &(*holder)->value);
                g_variant_unref(reply);
            }
            (*holder)->done = true;
        },
        new std::shared_ptr<Answer>(answer));
    g_object_unref(bus);
    // Fails both on timeout and on an error reply, since an error leaves value null.
    if (!pump_until([&] { return answer->done; }, 10s) || !answer->value)
        return fail(std::string("The item did not answer its ") + property + ".");
    return answer->value;
}

TEST_F(GtkTrayTest, WithAStatusNotifierHostTheItemIsAnIndicator)
{
    // With no X11 tray on the display, the only host is the fake watcher. So the item must become
    // an indicator.
    ASSERT_FALSE(x11_system_tray_available()) << "a tray host from elsewhere runs on this display";
    FakeStatusNotifierWatcher watcher;
    ASSERT_TRUE(watcher.owns_name());
    // The watcher owns its name and reports a host as registered, so
    // status_notifier_host_available must see one.
    ASSERT_TRUE(status_notifier_host_available());
    Result<TrayIcon> tray = create(true);
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_FALSE(driver.backend().tray_is_x11_icon("tovan"));
    ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); }, contract::WAIT)) << "the item never registered";
    // The registration names the item's bus name and its object path.
    std::string registered = watcher.items().front();
    // The registration is split at the first space into the sender's bus name and the argument it
    // registered.
    std::string service = registered.substr(0, registered.find(' '));
    std::string path = registered.substr(registered.find(' ') + 1);
    // If the argument registered was not an object path, the item is looked up at the fixed path
    // "/org/ayatana/NotificationItem/tovan".
    if (!path.starts_with("/")) path = "/org/ayatana/NotificationItem/tovan";
    ASSERT_TRUE(tray->set_tooltip("Tovan · 1 asking"));
    Result<GVariant*> title = fail("not read");
    // The tooltip reaches the item's Title property asynchronously, so the test reads it again
    // until it matches. The lambda releases each variant it reads, so afterwards only the success
    // of the last read is checked.
    poll_until(
        [&] {
            title = item_property(service, path, "Title");
            bool matches = title && g_strcmp0(g_variant_get_string(*title, nullptr), "Tovan · 1 asking") == 0;
            if (title) g_variant_unref(*title);
            return matches;
        },
        contract::WAIT);
    ASSERT_TRUE(title) << title.error();
    Result<GVariant*> icon_path = item_property(service, path, "IconThemePath");
    ASSERT_TRUE(icon_path) << icon_path.error();
    std::string folder = g_variant_get_string(*icon_path, nullptr);
    g_variant_unref(*icon_path);
    Result<GVariant*> icon_name = item_property(service, path, "IconName");
    ASSERT_TRUE(icon_name) << icon_name.error();
    // The host finds the picture as IconThemePath + "/" + IconName + ".png". The test builds the
    // same file name to load it.
    std::string file = folder + "/" + g_variant_get_string(*icon_name, nullptr) + ".png";
    g_variant_unref(*icon_name);
    // The icon the host is pointed at is the item's own picture.
    GdkPixbuf* shown = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    ASSERT_NE(shown, nullptr) << file;
    // A width of 32 and a first pixel equal to the bytes square_icon wrote show that the file
    // holds the item's own image.
    EXPECT_EQ(gdk_pixbuf_get_width(shown), 32);
    const guchar* pixel = gdk_pixbuf_read_pixels(shown);
    EXPECT_EQ((std::vector<int>{pixel[0], pixel[1], pixel[2], pixel[3]}), (std::vector<int>{0x00, 0x71, 0xe3, 0xff}));
    g_object_unref(shown);
}

} // namespace
} // namespace tovan::test
