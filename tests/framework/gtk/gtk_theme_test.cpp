// The "system" theme and the desktop's colour scheme from the settings portal, with a fake
// portal on a session bus of the test's own, where no portal installed on the machine can be
// started in its place.

#include "framework/gtk/desktop_appearance.h"
#include "gtk_app_fixture.h"

#include <gio/gio.h>

namespace tovan::test {
namespace {

using namespace std::chrono_literals;

constexpr int CALL_TIMEOUT_MS = 5000;

TEST(PortalColorScheme, ValuesAreReadThroughTheirVariants)
{
    struct Case {
        const char* text;
        std::optional<ColorScheme> scheme;
    } cases[] = {
        {"uint32 1", ColorScheme::PreferDark},
        {"<uint32 2>", ColorScheme::PreferLight},
        {"<<uint32 0>>", ColorScheme::NoPreference},
        {"<uint32 7>", ColorScheme::NoPreference},
        {"<'dark'>", std::nullopt},
        {"int32 1", std::nullopt},
    };
    for (const Case& c : cases) {
        GVariant* value = g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr);
        ASSERT_NE(value, nullptr) << c.text;
        g_variant_ref_sink(value);
        EXPECT_EQ(color_scheme_from_portal(value), c.scheme) << c.text;
        g_variant_unref(value);
    }
}

enum class PortalKind { Current, WithoutReadOne };

class GtkSystemTheme : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(bus, nullptr) << error->message;
    }

    void TearDown() override
    {
        GtkApp::TearDown();
        if (bus && subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
        portal.reset();
        if (bus) g_object_unref(bus);
    }

    // Starts the portal and waits until it owns its name.
    void start_portal(std::uint32_t scheme, PortalKind kind = PortalKind::Current)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", TOVAN_FAKE_SETTINGS_PORTAL, std::to_string(scheme)};
        if (kind == PortalKind::WithoutReadOne) argv.push_back("old");
        Result<BackgroundProgram> started =
            BackgroundProgram::start_service(argv, "org.freedesktop.portal.Desktop", contract::WAIT);
        ASSERT_TRUE(started) << started.error();
        portal.emplace(std::move(started).value());
    }

    // Switches the desktop's scheme and waits until the change has been delivered. The first
    // call comes after the backend's first read, so the backend has subscribed before this test
    // does and sees each change first: GDBus hands a signal to its subscribers in order.
    void switch_desktop(std::uint32_t scheme)
    {
        if (subscription == 0) {
            subscription = g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged", nullptr,
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                    gpointer data) { ++*static_cast<int*>(data); },
                &changes_seen, nullptr);
        }
        int before = changes_seen;
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                        "app.tovan.TestPortal", "SetColorScheme", g_variant_new("(u)", scheme), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
        ASSERT_NE(reply, nullptr) << error->message;
        g_variant_unref(reply);
        ASSERT_TRUE(pump_until([&] { return changes_seen > before; }, contract::WAIT));
    }

    bool theme_becomes(const Window& window, Theme theme)
    {
        return pump_until([&] { return window.theme().value_or(Theme(-1)) == theme; }, contract::WAIT);
    }

    void follows_the_desktop(PortalKind kind)
    {
        start_portal(1, kind);
        start();
        Window window = build(config("main"));
        EXPECT_TRUE(theme_becomes(window, Theme::Dark)) << "read at start";
        switch_desktop(2);
        EXPECT_EQ(window.theme().value_or(Theme::Dark), Theme::Light);
        switch_desktop(1);
        EXPECT_EQ(window.theme().value_or(Theme::Light), Theme::Dark);
        // No preference: GTK's own settings, light on this display.
        switch_desktop(0);
        EXPECT_EQ(window.theme().value_or(Theme::Dark), Theme::Light);
    }

    GDBusConnection* bus = nullptr;
    std::optional<BackgroundProgram> portal;
    guint subscription = 0;
    int changes_seen = 0;
};

TEST_F(GtkSystemTheme, FollowsThePortalAsItChanges) { follows_the_desktop(PortalKind::Current); }

TEST_F(GtkSystemTheme, FollowsAPortalWithoutReadOne) { follows_the_desktop(PortalKind::WithoutReadOne); }

TEST_F(GtkSystemTheme, AChosenThemeHoldsUntilTheSystemThemeIsChosenAgain)
{
    start_portal(1);
    start();
    Window window = build(config("main"));
    ASSERT_TRUE(theme_becomes(window, Theme::Dark));
    ASSERT_TRUE(window.set_theme(Theme::Light));
    switch_desktop(2);
    switch_desktop(1);
    EXPECT_EQ(window.theme().value_or(Theme::Dark), Theme::Light);
    ASSERT_TRUE(window.set_theme(Theme::Dark));
    switch_desktop(2);
    EXPECT_EQ(window.theme().value_or(Theme::Light), Theme::Dark);
    ASSERT_TRUE(window.set_theme(std::nullopt));
    EXPECT_EQ(window.theme().value_or(Theme::Dark), Theme::Light) << "the desktop's latest scheme";
    switch_desktop(1);
    EXPECT_EQ(window.theme().value_or(Theme::Light), Theme::Dark);
}

} // namespace
} // namespace tovan::test
