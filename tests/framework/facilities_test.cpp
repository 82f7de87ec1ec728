/*
 * Tests the application handle's global-shortcut, notification and updater facilities on the fake
 * backend. The Facilities fixture builds an app with notifications and global shortcuts and
 * records each shortcut event as a line of text in keys; register_elsewhere registers from a
 * worker thread while pumping the fake's loop and answering deferred registrations. Tests on a
 * bare FakeApp check the failures reported by facilities that were not set up, and
 * RecordingUpdaterFacility captures the settings, version and options the app hands to the
 * updater. Free tests cover parsing shortcut texts and validating updater settings.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fake_app.h"
#include "framework/notification.h"

namespace tovan::testing {
namespace {

// Modifiers are written back in a fixed order, Ctrl, Alt, Shift, Super, whatever order they came
// in; e.g. "Super+Ctrl+Space" comes back as "Ctrl+Super+Space".
TEST(ShortcutText, ReadsCanonicalTextsAndWritesThemBack)
{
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

TEST(ShortcutText, RefusesTextsTheFacilityCannotRegister)
{
    // Each text breaks the accepted form in some way: no key, a missing part, lowercase or unknown
    // names, an overlong, out-of-range or zero-padded key, a repeated modifier, or modifiers only.
    for (const char* text : {"", "KeyZ", "Ctrl+", "Ctrl+z", "Ctrl+KeyZZ", "Ctrl+F25", "Ctrl+F07", "Control+KeyZ",
                             "Ctrl+Ctrl+KeyZ", "Ctrl+Alt", "ctrl+KeyZ"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_shortcut(text).ok());
    }
}

class Facilities : public FakeApp {
protected:
    void SetUp() override
    {
        // The handler must run on the main thread and turns each event into a line such as
        // "Ctrl+Alt+KeyZ pressed" or "Ctrl+Alt+KeyZ rebound to Ctrl+Shift+KeyK", adding the
        // desktop's own description in parentheses when given.
        start(std::move(
            AppBuilder().notifications().global_shortcuts([this](const AppHandle& app, const ShortcutEvent& event) {
                EXPECT_TRUE(app.on_main_thread());
                std::string what = event.state == ShortcutState::Pressed    ? " pressed"
                                   : event.state == ShortcutState::Released ? " released"
                                                                            : " rebound to ";
                if (event.binding)
                    what += event.binding->shortcut +
                            (event.binding->unmapped ? " (" + *event.binding->unmapped + ")" : "");
                keys.push_back(event.shortcut + what);
            })));
    }

    // Registers from another thread, as the program's tasks do, pumping the loop meanwhile and
    // answering deferred registrations as a desktop would, later.
    ShortcutRegistration register_elsewhere(const std::string& text)
    {
        // The registration blocks on a worker thread until the desktop answers, so the main thread
        // must keep pumping meanwhile.
        auto registered =
            std::async(std::launch::async, [app = handle(), text] { return app.register_shortcut(text); });
        // Each pass answers any deferred registration and then polls the future without blocking;
        // the wait ends when the worker has its result or wait_limit passes.
        EXPECT_TRUE(fake->pump_until(
            [&] {
                (void)fake->answer_deferred_shortcuts();
                return registered.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            wait_limit));
        return registered.get();
    }

    std::vector<std::string> keys;
};

TEST_F(Facilities, ARegisteredShortcutReportsPressesAndReleases)
{
    // Called on the main thread with answers not deferred, so the result comes back at once.
    ASSERT_TRUE(handle().register_shortcut("Ctrl+Alt+KeyZ").ok());
    EXPECT_TRUE(handle().is_shortcut_registered("Ctrl+Alt+KeyZ"));
    EXPECT_EQ(fake->registered_shortcuts(), std::vector<std::string>{"Ctrl+Alt+KeyZ"});
    EXPECT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Pressed));
    EXPECT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Released));

    ASSERT_TRUE(handle().unregister_shortcut("Ctrl+Alt+KeyZ").ok());
    EXPECT_FALSE(handle().is_shortcut_registered("Ctrl+Alt+KeyZ"));
    // After unregistering, a press has nothing to deliver, so the handler sees only the two
    // earlier events.
    EXPECT_FALSE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Pressed));
    EXPECT_EQ(keys, (std::vector<std::string>{"Ctrl+Alt+KeyZ pressed", "Ctrl+Alt+KeyZ released"}));
}

TEST_F(Facilities, RegistrationFailuresAreReported)
{
    // A failure set up for one text is reported with the Taken kind and the fake's message, and
    // leaves the shortcut unregistered.
    fake->fail_shortcut("Alt+Space", "taken by another application");
    ShortcutRegistration taken = handle().register_shortcut("Alt+Space");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().kind, ShortcutFailure::Taken);
    EXPECT_EQ(taken.error().message, "taken by another application");
    EXPECT_FALSE(handle().is_shortcut_registered("Alt+Space"));

    // Unparsable text, unregistering what was never registered, and registering the same text
    // twice all fail.
    EXPECT_FALSE(handle().register_shortcut("Ctrl+nonsense").ok());
    EXPECT_FALSE(handle().unregister_shortcut("Ctrl+Alt+KeyZ").ok());
    ASSERT_TRUE(handle().register_shortcut("Ctrl+Alt+KeyZ").ok());
    EXPECT_FALSE(handle().register_shortcut("Ctrl+Alt+KeyZ").ok());
}

TEST_F(Facilities, AKeyTheDesktopBindsLaterIsWaitedForAndNamesTheRegistration)
{
    // With answers deferred, registration has to come from another thread that can wait for the
    // answer.
    fake->defer_shortcut_answers(true);
    ShortcutRegistration registered = register_elsewhere("Ctrl+Alt+KeyZ");
    ASSERT_TRUE(registered.ok()) << registered.error().message;
    EXPECT_EQ(*registered, (ShortcutBinding{"Ctrl+Alt+KeyZ", std::nullopt}));

    // The desktop's settings bind another key: the registration goes by its text from then on.
    ASSERT_TRUE(fake->rebind_shortcut("Ctrl+Alt+KeyZ", ShortcutBinding{"Ctrl+Shift+KeyK", std::nullopt}));
    // After the rebinding the new text names the registration, and presses are reported under it
    // even though the fake presses the old text.
    EXPECT_TRUE(handle().is_shortcut_registered("Ctrl+Shift+KeyK"));
    ASSERT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Pressed));
    // A key it describes in its own words keeps the name.
    ASSERT_TRUE(fake->rebind_shortcut("Ctrl+Alt+KeyZ", ShortcutBinding{"", "Hyper+Print"}));
    EXPECT_EQ(keys, (std::vector<std::string>{"Ctrl+Alt+KeyZ rebound to Ctrl+Shift+KeyK", "Ctrl+Shift+KeyK pressed",
                                              "Ctrl+Shift+KeyK rebound to Ctrl+Shift+KeyK (Hyper+Print)"}));
    // Either name unregisters it.
    ASSERT_TRUE(handle().unregister_shortcut("Ctrl+Shift+KeyK").ok());
    // Unregistering by the new text removes the only registration, so the old text is no longer
    // registered either.
    EXPECT_TRUE(fake->registered_shortcuts().empty());
    EXPECT_FALSE(handle().is_shortcut_registered("Ctrl+Alt+KeyZ"));
}

TEST_F(Facilities, ALateAnswerNobodyWaitsForIsUndone)
{
    fake->defer_shortcut_answers(true);
    // The main thread cannot wait for the desktop.
    ShortcutRegistration registered = handle().register_shortcut("Alt+F12", "Open the panel");
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().kind, ShortcutFailure::NoAnswer);
    EXPECT_EQ(fake->shortcut_description("Alt+F12"), "Open the panel");
    // When the desktop binds the key after all, the binding is undone.
    EXPECT_EQ(fake->answer_deferred_shortcuts(), 1u);
    EXPECT_TRUE(fake->registered_shortcuts().empty());
    EXPECT_FALSE(handle().is_shortcut_registered("Alt+F12"));
    EXPECT_FALSE(fake->press_shortcut("Alt+F12", ShortcutState::Pressed));
    EXPECT_TRUE(keys.empty());
    // And the shortcut can be registered again.
    fake->defer_shortcut_answers(false);
    EXPECT_TRUE(handle().register_shortcut("Alt+F12").ok());
}

TEST_F(Facilities, NotificationsAreShownOrTheirFailureIsReported)
{
    // Shown first from a worker thread, which waits while the main thread is pumped, then directly
    // from the main thread; both reach the fake in that order.
    auto shown = std::async(std::launch::async, [app = handle()] {
        return app.show_notification(Notification{"Tovan notifications are on", "Body"});
    });
    ASSERT_TRUE(fake->pump_until([&] { return shown.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 wait_limit));
    EXPECT_TRUE(shown.get().ok());
    ASSERT_TRUE(handle().show_notification(Notification{"Title only", std::nullopt}).ok());
    ASSERT_EQ(fake->notifications().size(), 2u);
    EXPECT_EQ(fake->notifications()[0].title, "Tovan notifications are on");
    EXPECT_EQ(fake->notifications()[0].body, "Body");
    EXPECT_EQ(fake->notifications()[1].body, std::nullopt);

    // Once the fake refuses notifications, its error text comes back unchanged in the Status.
    fake->fail_notifications("org.freedesktop.Notifications was not provided by any .service files");
    Status refused = handle().show_notification(Notification{"Lost", std::nullopt});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "org.freedesktop.Notifications was not provided by any .service files");
}

// start() with no arguments sets up none of the facilities, so each call reports that; the updater
// failure has the Framework kind.
TEST_F(FakeApp, FacilitiesThatWereNotSetUpAnswerSo)
{
    start();
    Status notified = handle().show_notification(Notification{"Hi", std::nullopt});
    ASSERT_FALSE(notified.ok());
    EXPECT_EQ(notified.error(), "The notification facility is not set up.");
    ShortcutRegistration registered = handle().register_shortcut("Ctrl+Alt+KeyZ");
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().kind, ShortcutFailure::Unsupported);
    EXPECT_EQ(registered.error().message, "The global-shortcut facility is not set up.");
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
    // Records its inputs, asks the options' is_newer whether release 9.0.0 is newer than the
    // running version, then always fails with UnsupportedPlatform so no updater is built.
    UpdaterResult<std::unique_ptr<Updater>> build(const UpdaterSettings& settings, std::string_view running_version,
                                                  const UpdaterOptions& options) override
    {
        seen_settings = settings;
        seen_version = std::string(running_version);
        UpdateRelease release;
        release.version = "9.0.0";
        // offered stays false when no is_newer callback is given.
        offered = options.is_newer && options.is_newer(running_version, release);
        return UpdaterError{UpdaterErrorKind::UnsupportedPlatform, "not on this test"};
    }
    Status remove_update_leftovers() override
    {
        ++removals;
        // Counts calls and always fails, so the test can check the error is passed back unchanged.
        return fail("nothing to remove here");
    }

    UpdaterSettings seen_settings;
    int removals = 0;
    std::string seen_version;
    bool offered = false;
};

TEST_F(FakeApp, TheUpdaterIsBuiltFromTheConfiguredSettings)
{
    AppContext context = test_context();
    // The updater plugin's JSON is what the facility later receives as UpdaterSettings; the test
    // checks endpoints, pubkey and requireSignedVersion came through.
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
    EXPECT_EQ(facility->seen_settings.endpoints, std::vector<std::string>{"https://updates.example/latest.json"});
    EXPECT_EQ(facility->seen_settings.pubkey, "a2V5");
    EXPECT_TRUE(facility->seen_settings.require_signed_version);
    // The running version comes from test_context, which sets 1.2.3.
    EXPECT_EQ(facility->seen_version, "1.2.3");
    EXPECT_TRUE(facility->offered);

    Status removed = handle().remove_update_leftovers();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "nothing to remove here");
    EXPECT_EQ(facility->removals, 1);
}

TEST(UpdaterSettingsJson, RefusesMistypedSettings)
{
    // Refused inputs: a non-object, endpoints as a string or holding a number, a numeric pubkey,
    // and a string for requireSignedVersion.
    for (const char* text : {R"([])", R"({"endpoints":"https://x"})", R"({"endpoints":[1]})", R"({"pubkey":7})",
                             R"({"requireSignedVersion":"yes"})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_updater_settings(nlohmann::json::parse(text)).ok());
    }
}

} // namespace
} // namespace tovan::testing
