#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fake_app.h"
#include "framework/notification.h"

namespace tovan::testing {
namespace {

TEST(ShortcutText, ReadsCanonicalTextsAndWritesThemBack) {
    struct Case {
        const char* text;
        const char* canonical;
    } cases[] = {
        {"Ctrl+Alt+KeyZ", "Ctrl+Alt+KeyZ"},
        {"Shift+Super+Digit3", "Shift+Super+Digit3"},
        {"Alt+F12", "Alt+F12"},
        {"Ctrl+Alt+Shift+Super+ArrowLeft", "Ctrl+Alt+Shift+Super+ArrowLeft"},
        {"Super+Ctrl+Space", "Ctrl+Super+Space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Result<Shortcut> parsed = parse_shortcut(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->text(), c.canonical);
    }
}

TEST(ShortcutText, RefusesTextsTheFacilityCannotRegister) {
    for (const char* text : {"", "KeyZ", "Ctrl+", "Ctrl+z", "Ctrl+KeyZZ", "Ctrl+F25", "Ctrl+F07",
                             "Control+KeyZ", "Ctrl+Ctrl+KeyZ", "Ctrl+Alt", "ctrl+KeyZ"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_shortcut(text).ok());
    }
}

class Facilities : public FakeApp {
protected:
    void SetUp() override {
        start(std::move(AppBuilder().notifications().global_shortcuts(
            [this](const AppHandle& app, const ShortcutEvent& event) {
                EXPECT_TRUE(app.on_main_thread());
                keys.push_back(event.shortcut +
                               (event.state == ShortcutState::Pressed ? " pressed" : " released"));
            })));
    }

    std::vector<std::string> keys;
};

TEST_F(Facilities, ARegisteredShortcutReportsPressesAndReleases) {
    ASSERT_TRUE(handle().register_shortcut("Ctrl+Alt+KeyZ").ok());
    EXPECT_TRUE(handle().is_shortcut_registered("Ctrl+Alt+KeyZ"));
    EXPECT_EQ(fake->registered_shortcuts(), std::vector<std::string>{"Ctrl+Alt+KeyZ"});
    EXPECT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Pressed));
    EXPECT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Released));

    ASSERT_TRUE(handle().unregister_shortcut("Ctrl+Alt+KeyZ").ok());
    EXPECT_FALSE(handle().is_shortcut_registered("Ctrl+Alt+KeyZ"));
    EXPECT_FALSE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Pressed));
    EXPECT_EQ(keys, (std::vector<std::string>{"Ctrl+Alt+KeyZ pressed", "Ctrl+Alt+KeyZ released"}));
}

TEST_F(Facilities, RegistrationFailuresAreReported) {
    fake->fail_shortcut("Alt+Space", "taken by another application");
    Status taken = handle().register_shortcut("Alt+Space");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), "taken by another application");
    EXPECT_FALSE(handle().is_shortcut_registered("Alt+Space"));

    EXPECT_FALSE(handle().register_shortcut("Ctrl+nonsense").ok());
    EXPECT_FALSE(handle().unregister_shortcut("Ctrl+Alt+KeyZ").ok());
    ASSERT_TRUE(handle().register_shortcut("Ctrl+Alt+KeyZ").ok());
    EXPECT_FALSE(handle().register_shortcut("Ctrl+Alt+KeyZ").ok());
}

TEST_F(Facilities, NotificationsAreShownOrTheirFailureIsReported) {
    auto shown = std::async(std::launch::async, [app = handle()] {
        return app.show_notification(Notification{"Tovan notifications are on", "Body"});
    });
    ASSERT_TRUE(fake->pump_until(
        [&] { return shown.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        wait_limit));
    EXPECT_TRUE(shown.get().ok());
    ASSERT_TRUE(handle().show_notification(Notification{"Title only", std::nullopt}).ok());
    ASSERT_EQ(fake->notifications().size(), 2u);
    EXPECT_EQ(fake->notifications()[0].title, "Tovan notifications are on");
    EXPECT_EQ(fake->notifications()[0].body, "Body");
    EXPECT_EQ(fake->notifications()[1].body, std::nullopt);

    fake->fail_notifications("org.freedesktop.Notifications was not provided by any .service files");
    Status refused = handle().show_notification(Notification{"Lost", std::nullopt});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "org.freedesktop.Notifications was not provided by any .service files");
}

TEST_F(FakeApp, FacilitiesThatWereNotSetUpAnswerSo) {
    start();
    Status notified = handle().show_notification(Notification{"Hi", std::nullopt});
    ASSERT_FALSE(notified.ok());
    EXPECT_EQ(notified.error(), "The notification facility is not set up.");
    Status registered = handle().register_shortcut("Ctrl+Alt+KeyZ");
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error(), "The global-shortcut facility is not set up.");
    Status unregistered = handle().unregister_shortcut("Ctrl+Alt+KeyZ");
    ASSERT_FALSE(unregistered.ok());
    EXPECT_EQ(unregistered.error(), "The global-shortcut facility is not set up.");
    auto updater = handle().updater(UpdaterOptions{});
    ASSERT_FALSE(updater.ok());
    EXPECT_EQ(updater.error().kind, UpdaterErrorKind::Framework);
    Status removed = handle().remove_update_leftovers();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "The updater facility is not set up.");
}

// Records what the application hands the facility.
class RecordingUpdaterFacility final : public UpdaterFacility {
public:
    UpdaterResult<std::unique_ptr<Updater>> build(const UpdaterSettings& settings,
                                                  std::string_view running_version,
                                                  const UpdaterOptions& options) override {
        seen_settings = settings;
        seen_version = std::string(running_version);
        UpdateRelease release;
        release.version = "9.0.0";
        offered = options.is_newer && options.is_newer(running_version, release);
        return UpdaterError{UpdaterErrorKind::UnsupportedPlatform, "not on this test"};
    }
    Status remove_update_leftovers() override {
        ++removals;
        return fail("nothing to remove here");
    }

    UpdaterSettings seen_settings;
    int removals = 0;
    std::string seen_version;
    bool offered = false;
};

TEST_F(FakeApp, TheUpdaterIsBuiltFromTheConfiguredSettings) {
    AppContext context = test_context();
    context.config.plugins["updater"] = {{"endpoints", {"https://updates.example/latest.json"}},
                                         {"pubkey", "a2V5"},
                                         {"requireSignedVersion", true},
                                         {"windows", {{"installMode", "passive"}}}};
    auto facility = std::make_shared<RecordingUpdaterFacility>();
    start(std::move(AppBuilder().updater(facility)), std::move(context));

    auto built = handle().updater(UpdaterOptions{
        [](std::string_view running, const UpdateRelease& release) { return release.version > running; }});
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind, UpdaterErrorKind::UnsupportedPlatform);
    EXPECT_EQ(facility->seen_settings.endpoints,
              std::vector<std::string>{"https://updates.example/latest.json"});
    EXPECT_EQ(facility->seen_settings.pubkey, "a2V5");
    EXPECT_TRUE(facility->seen_settings.require_signed_version);
    EXPECT_EQ(facility->seen_version, "1.2.3");
    EXPECT_TRUE(facility->offered);

    Status removed = handle().remove_update_leftovers();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "nothing to remove here");
    EXPECT_EQ(facility->removals, 1);
}

TEST(UpdaterSettingsJson, RefusesMistypedSettings) {
    for (const char* text : {R"([])", R"({"endpoints":"https://x"})", R"({"endpoints":[1]})",
                             R"({"pubkey":7})", R"({"requireSignedVersion":"yes"})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_updater_settings(nlohmann::json::parse(text)).ok());
    }
}

} // namespace
} // namespace tovan::testing
