/*
 * Tests how the panel's global shortcut is chosen, registered, saved, reported and driven. Each
 * test builds an application on the fake backend, with studio port 4317, a shown main page, and a
 * ShortcutHub on a manual clock whose timers are collected in a list. XDG_DATA_HOME points at a
 * scratch folder, so the saved choice lives in app.tovan.test/panel-shortcut.json there. Pages
 * change the shortcut with tovan_shortcut_set and read it with tovan_shortcut_state. After each
 * step the test compares the fake's registered list, the hub's panel shortcut and key status, the
 * saved file, and the scripts sent to the panel page.
 */
#include "shortcuts/panel_shortcut.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/file.h"
#include "scratch_folder.h"
#include "write_faults.h"
#include "shell_app.h"

namespace tovan::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* main_page = "http://127.0.0.1:4317/";
constexpr const char* panel_page = "http://127.0.0.1:4317/panel";
// The label expected for the default shortcut Ctrl+Alt+KeyZ.
const std::string default_label = "\u2303\u2325Z";

// A registered shortcut with no error, the form the hub holds after a successful change.
PanelShortcut registered(const std::string& text, const std::string& label)
{
    return PanelShortcut{text, label, std::nullopt, true};
}

// An application on the fake backend with the gateway, the global-shortcut handler, a key hub on
// the manual clock and its data folder in a scratch folder.
class PanelShortcutTest : public ShellApp {
protected:
    // Set in the constructor so it is in place before SetUp builds the app. It is unset in the
    // destructor body, which runs before the scratch folder member is destroyed, so later tests
    // never see a removed folder.
    PanelShortcutTest() { ::setenv("XDG_DATA_HOME", data.path().c_str(), 1); }
    ~PanelShortcutTest() override { ::unsetenv("XDG_DATA_HOME"); }

    void SetUp() override
    {
        auto backend = std::make_unique<FakeBackend>();
        // A raw pointer kept for driving the fake; the app owns the backend once built.
        fake = backend.get();
        Result<App> built = AppBuilder()
                                .command_handler(dispatch_command)
                                .global_shortcuts(on_shortcut_event)
                                .build(shell_test_context(), std::move(backend));
        ASSERT_TRUE(built.ok()) << built.error();
        application.emplace(std::move(built).value());
        ASSERT_TRUE(application->start([](const AppHandle&, const RunEvent&) {}).ok());
        app().manage<StudioPort>(StudioPort{4317});
        // The hub is managed after start, with a scheduler that stores timer bodies, so holds only
        // happen when a test runs a stored body.
        app().manage<ShortcutHub>(
            clock, [this](const std::string&, std::function<void()> body) { timers.push_back(std::move(body)); });
        hub = shortcut_hub(app());
        // Shows the main window on the main page, where page-originated changes are accepted.
        show_page("main", main_page);
    }

    fs::path folder() const { return data.path() / "app.tovan.test"; }
    fs::path saved_file() const { return folder() / "panel-shortcut.json"; }
    std::string saved() const { return read_file(saved_file()).value_or("<none>"); }

    // Plants a file the program did not write, with a chosen mode, to check how the saved choice
    // is read.
    void save_raw(const std::string& content, mode_t mode = 0600)
    {
        fs::create_directories(folder());
        ASSERT_TRUE(replace_file(saved_file(), content));
        ::chmod(saved_file().c_str(), mode);
    }

    // Sends tovan_shortcut_set as if from the window with this label on this URL; by default that
    // is the main window on the main page.
    Result<PageReply> set(const std::string& typed, const std::string& url = main_page,
                          const std::string& label = "main")
    {
        return call(label, url, "tovan_shortcut_set", {{"shortcut", typed}});
    }

    ScratchFolder data;
    ManualClock clock;
    std::vector<std::function<void()>> timers;
    std::shared_ptr<ShortcutHub> hub;
};

TEST_F(PanelShortcutTest, ApplyMovesTheRegistrationNewBeforeOld)
{
    const PanelShortcut none;
    const PanelShortcut z = registered("Ctrl+Alt+KeyZ", default_label);
    const PanelShortcut failed{"Alt+F12", "\u2325 F12", "some error", false};
    // apply_panel_shortcut answers the next state and whether to commit it, and moves the fake's
    // registrations. Registering a new text releases the old one, and off releases whatever was
    // held. A refused text keeps a registered current shortcut with an error naming both labels.
    // With nothing registered before, the refused text is recorded unregistered with its error. A
    // refusal is never committed.
    struct Case {
        const char* name;
        PanelShortcut current;
        std::vector<std::string> held_before;
        std::optional<std::string> desired;
        bool refuse_desired;
        PanelShortcut next;
        bool commit;
        std::vector<std::string> held_after;
    } cases[] = {
        {"same text", z, {"Ctrl+Alt+KeyZ"}, "Ctrl+Alt+KeyZ", false, z, true, {"Ctrl+Alt+KeyZ"}},
        {"another text",
         z,
         {"Ctrl+Alt+KeyZ"},
         "Alt+F12",
         false,
         registered("Alt+F12", "\u2325 F12"),
         true,
         {"Alt+F12"}},
        {"from none", none, {}, "Alt+F12", false, registered("Alt+F12", "\u2325 F12"), true, {"Alt+F12"}},
        {"from a failed one", failed, {}, "Ctrl+Alt+KeyZ", false, z, true, {"Ctrl+Alt+KeyZ"}},
        {"off from registered", z, {"Ctrl+Alt+KeyZ"}, std::nullopt, false, none, true, {}},
        {"off from a failed one", failed, {}, std::nullopt, false, none, true, {}},
        // A refused text stays refused from here on.
        {"another text taken",
         z,
         {"Ctrl+Alt+KeyZ"},
         "Alt+F12",
         true,
         PanelShortcut{"Ctrl+Alt+KeyZ", default_label,
                       "\u2325 F12 is already used by another app, so Tovan kept \u2303\u2325Z. Pick another.", true},
         false,
         {"Ctrl+Alt+KeyZ"}},
        {"from none, taken",
         none,
         {},
         "Alt+F12",
         true,
         PanelShortcut{
             "Alt+F12", "\u2325 F12",
             "\u2325 F12 is already used by another app, so the panel has no shortcut yet. Pick another here.", false},
         false,
         {}},
    };
    for (const Case& c : cases) {
        // Each case starts with the fake holding exactly its held_before texts.
        for (const std::string& text : fake->registered_shortcuts()) (void)app().unregister_shortcut(text);
        for (const std::string& text : c.held_before) ASSERT_TRUE(app().register_shortcut(text).ok());
        // The desired text fails with "BadAccess" whenever the app asks for it.
        if (c.refuse_desired) fake->fail_shortcut(*c.desired, "BadAccess");
        ShortcutChange change = apply_panel_shortcut(c.current, c.desired, app());
        EXPECT_EQ(change.next, c.next) << c.name << ": " << panel_shortcut_to_json(change.next);
        EXPECT_EQ(change.commit, c.commit) << c.name;
        EXPECT_EQ(fake->registered_shortcuts(), c.held_after) << c.name;
    }
}

TEST_F(PanelShortcutTest, JsonKeepsItsKeyOrderAndHasErrorOnlyWhenThereIsOne)
{
    // Keys come out as shortcut, label, registered, then error only when there is one; the label's
    // backslash and the error's quotes are escaped.
    EXPECT_EQ(panel_shortcut_to_json(registered("Ctrl+Alt+KeyZ", default_label)),
              "{\"shortcut\":\"Ctrl+Alt+KeyZ\",\"label\":\"\u2303\u2325Z\",\"registered\":true}");
    EXPECT_EQ(panel_shortcut_to_json(PanelShortcut{"Ctrl+Backslash", "\u2303\\", "say \"no\"", false}),
              "{\"shortcut\":\"Ctrl+Backslash\",\"label\":\"\u2303\\\\\",\"registered\":false,"
              "\"error\":\"say \\\"no\\\"\"}");
    EXPECT_EQ(panel_shortcut_to_json(PanelShortcut{}), "{\"shortcut\":\"\",\"label\":\"\",\"registered\":false}");
}

TEST_F(PanelShortcutTest, StartTakesTheSavedShortcutOrTheDefault)
{
    // The saved text is normalized ("alt+f12" becomes "Alt+F12") and other keys are ignored. An
    // empty text or "OFF" means no shortcut. An unaccepted text, a non-string, broken JSON, an
    // array, a missing key, a file others may write, or a file padded to over 5000 bytes all give
    // the default.
    struct Case {
        std::optional<std::string> content; // none: no file
        mode_t mode;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, 0600, "Ctrl+Alt+KeyZ"},
        {"{\"shortcut\":\"alt+f12\"}", 0600, "Alt+F12"},
        {"{\"other\":1,\"shortcut\":\"Shift+Super+KeyK\"}", 0600, "Shift+Super+KeyK"},
        {"{\"shortcut\":\"\"}", 0600, std::nullopt},
        {"{\"shortcut\":\"OFF\"}", 0600, std::nullopt},
        {"{\"shortcut\":\"Super+Space\"}", 0600, "Ctrl+Alt+KeyZ"},
        {"{\"shortcut\":7}", 0600, "Ctrl+Alt+KeyZ"},
        {"{\"shortcut\":", 0600, "Ctrl+Alt+KeyZ"},
        {"[\"Alt+F12\"]", 0600, "Ctrl+Alt+KeyZ"},
        {"{}", 0600, "Ctrl+Alt+KeyZ"},
        {"{\"shortcut\":\"Alt+F12\"}", 0666, "Ctrl+Alt+KeyZ"},
        {"{\"shortcut\":\"Alt+F12\"" + std::string(5000, ' ') + "}", 0600, "Ctrl+Alt+KeyZ"},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        // Each case starts without a file, so a case without content tests the first start.
        fs::remove(saved_file(), ignored);
        if (c.content) save_raw(*c.content, c.mode);
        EXPECT_EQ(saved_panel_shortcut(app()), c.expected) << c.content.value_or("<no file>").substr(0, 60);
    }

    // Started from the saved empty text: no shortcut, not the default, and the file stays.
    save_raw("{\"shortcut\":\"\"}");
    register_panel_shortcut(app());
    EXPECT_EQ(hub->panel_shortcut(), PanelShortcut{});
    EXPECT_EQ(hub->key_status(PushKey::PanelShortcut), KeyStatus::Off);
    EXPECT_EQ(saved(), "{\"shortcut\":\"\"}");
}

TEST_F(PanelShortcutTest, StartWithTheDefaultTakenLeavesItUnregisteredAndWritesNothing)
{
    // With the default refused, the hub keeps its text unregistered and the key reads
    // NotRegistered. No file is written, since no choice was made.
    fake->fail_shortcut("Ctrl+Alt+KeyZ", "BadAccess");
    register_panel_shortcut(app());
    EXPECT_FALSE(hub->panel_shortcut().registered);
    EXPECT_EQ(hub->panel_shortcut().shortcut, "Ctrl+Alt+KeyZ");
    EXPECT_EQ(hub->key_status(PushKey::PanelShortcut), KeyStatus::NotRegistered);
    EXPECT_FALSE(fs::exists(saved_file()));
}

TEST_F(PanelShortcutTest, SetFromTheMainPageRegistersSavesAndTellsThePanel)
{
    register_panel_shortcut(app());
    show_page("panel", panel_page);

    // The typed text is trimmed and normalized, with "option" read as Alt. The fake then holds
    // only Alt+F12 and the file holds the canonical text. No .tmp file is left beside it, and the
    // panel page gets the new state through its script hook.
    expect_reply(set(" option + f12 "),
                 resolved({{"shortcut", "Alt+F12"}, {"label", "\u2325 F12"}, {"registered", true}}));
    EXPECT_EQ(fake->registered_shortcuts(), std::vector<std::string>{"Alt+F12"});
    EXPECT_EQ(saved(), "{\"shortcut\":\"Alt+F12\"}");
    EXPECT_FALSE(fs::exists(folder() / "panel-shortcut.json.tmp"));
    EXPECT_EQ(hub->key_status(PushKey::PanelShortcut), KeyStatus::Ready);
    EXPECT_EQ(fake->window("panel").scripts.back(),
              "window.tovanPanelShortcut&&window.tovanPanelShortcut({\"shortcut\":\"Alt+F12\",\"label\":\"\u2325 F12\","
              "\"registered\":true})");

    // Setting it again answers it unchanged and saves again.
    fs::remove(saved_file());
    expect_reply(set("Alt+F12"), resolved({{"shortcut", "Alt+F12"}, {"label", "\u2325 F12"}, {"registered", true}}));
    EXPECT_EQ(saved(), "{\"shortcut\":\"Alt+F12\"}");

    // Off unregisters, saves the empty text and turns the key off.
    expect_reply(set("off"), resolved({{"shortcut", ""}, {"label", ""}, {"registered", false}}));
    EXPECT_TRUE(fake->registered_shortcuts().empty());
    EXPECT_EQ(saved(), "{\"shortcut\":\"\"}");
    EXPECT_EQ(hub->key_status(PushKey::PanelShortcut), KeyStatus::Off);
    // The saved empty text reads back as no shortcut at all rather than the default.
    EXPECT_EQ(saved_panel_shortcut(app()), std::nullopt);
}

TEST_F(PanelShortcutTest, RefusalsChangeNothing)
{
    register_panel_shortcut(app());
    const PanelShortcut before = hub->panel_shortcut();
    // Changes are taken only from the main window on the main page. The panel, another window on
    // the main page, and the main window on another URL are turned away. A key the system keeps
    // and a key outside the accepted set are refused with their own sentences.
    struct Case {
        std::string label;
        std::string url;
        std::string typed;
        std::string rejection;
    } cases[] = {
        {"panel", panel_page, "Alt+F12", "Change the shortcut in Tovan's Settings."},
        {"popup-1", main_page, "Alt+F12", "Change the shortcut in Tovan's Settings."},
        {"main", "http://127.0.0.1:4317/settings", "Alt+F12", "Change the shortcut in Tovan's Settings."},
        {"main", main_page, "Super+KeyQ", "\u2318Q is kept by the system for quitting apps. Pick another."},
        {"main", main_page, "Ctrl+\u00FC",
         "Tovan can't use that key for a shortcut. Try a letter, a number, Space or F1-F24."},
    };
    for (const Case& c : cases) expect_reply(set(c.typed, c.url, c.label), rejected(c.rejection));
    // A malformed argument is reported whoever asks.
    Result<PageReply> numeric = call("panel", panel_page, "tovan_shortcut_set", {{"shortcut", 5}});
    ASSERT_TRUE(numeric.ok());
    EXPECT_EQ(numeric->kind, PageReplyKind::Rejected);
    EXPECT_NE(numeric->value.get<std::string>().find("invalid args `shortcut`"), std::string::npos);

    // After all refusals the hub, the fake's registrations and the absent file are as before.
    EXPECT_EQ(hub->panel_shortcut(), before);
    EXPECT_EQ(fake->registered_shortcuts(), std::vector<std::string>{"Ctrl+Alt+KeyZ"});
    EXPECT_FALSE(fs::exists(saved_file()));
}

TEST_F(PanelShortcutTest, TakenShortcutKeepsTheOldOneOrStaysUnregisteredWithoutSaving)
{
    register_panel_shortcut(app());
    // From the registered default, a taken Alt+F12 keeps the default, explains so in the error,
    // and saves nothing. After "off", the same taken key is recorded unregistered. The file keeps
    // the empty text the off step saved.
    fake->fail_shortcut("Alt+F12", "BadAccess");
    expect_reply(
        set("Alt+F12"),
        resolved({{"shortcut", "Ctrl+Alt+KeyZ"},
                  {"label", default_label},
                  {"registered", true},
                  {"error", "\u2325 F12 is already used by another app, so Tovan kept \u2303\u2325Z. Pick another."}}));
    EXPECT_EQ(hub->key_status(PushKey::PanelShortcut), KeyStatus::Ready);
    EXPECT_FALSE(fs::exists(saved_file()));

    expect_reply(set("off"), resolved({{"shortcut", ""}, {"label", ""}, {"registered", false}}));
    expect_reply(set("Alt+F12"),
                 resolved({{"shortcut", "Alt+F12"},
                           {"label", "\u2325 F12"},
                           {"registered", false},
                           {"error", "\u2325 F12 is already used by another app, so the panel has no shortcut yet. "
                                     "Pick another here."}}));
    EXPECT_EQ(hub->key_status(PushKey::PanelShortcut), KeyStatus::NotRegistered);
    EXPECT_EQ(saved(), "{\"shortcut\":\"\"}");
}

TEST_F(PanelShortcutTest, SaveFailureRejectsYetEveryReaderSeesTheKeyThatWorks)
{
    register_panel_shortcut(app());
    show_page("panel", panel_page);
    // A file where the data folder should be: the folder cannot be made.
    ASSERT_TRUE(replace_file(folder(), "not a folder"));
    Result<PageReply> reply = set("Alt+F12");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->kind, PageReplyKind::Rejected);
    // rfind from position 0 answers 0 only when the reply starts with the prefix; the system's
    // error with its number follows.
    EXPECT_EQ(reply->value.get<std::string>().rfind("The shortcut works now but couldn't be saved for next time: ", 0),
              0u)
        << reply->value.dump();
    EXPECT_NE(reply->value.get<std::string>().find("(os error "), std::string::npos) << reply->value.dump();
    // The registration has moved, and so have the hub, the key status and the panel's page.
    EXPECT_EQ(fake->registered_shortcuts(), std::vector<std::string>{"Alt+F12"});
    EXPECT_EQ(hub->panel_shortcut(), registered("Alt+F12", "\u2325 F12"));
    EXPECT_EQ(hub->key_status(PushKey::PanelShortcut), KeyStatus::Ready);
    EXPECT_NE(fake->window("panel").scripts.back().find("\"shortcut\":\"Alt+F12\""), std::string::npos)
        << fake->window("panel").scripts.back();
    expect_reply(call("main", main_page, "tovan_shortcut_state"),
                 resolved({{"shortcut", "Alt+F12"}, {"label", "\u2325 F12"}, {"registered", true}}));
    // Only the file keeps the old choice.
    EXPECT_EQ(read_file(folder()).value_or(""), "not a folder");
}

TEST_F(PanelShortcutTest, EachWayAKeyCannotBeHadHasItsOwnSentence)
{
    // Each failure kind has a sentence of its own for both starting points: from the registered
    // default, which is kept and named, and from no shortcut, where the panel has none yet.
    struct Case {
        ShortcutFailure kind;
        bool from_registered;
        std::string error;
    } cases[] = {
        {ShortcutFailure::Unsupported, false,
         "\u2325 F12 can't be used: this desktop session doesn't let apps use global keys."},
        {ShortcutFailure::Unsupported, true,
         "\u2325 F12 can't be used: this desktop session doesn't let apps use global keys, so Tovan kept \u2303\u2325Z."},
        {ShortcutFailure::Refused, false,
         "The desktop didn't let Tovan use \u2325 F12, so the panel has no shortcut yet. Pick another here."},
        {ShortcutFailure::Refused, true,
         "The desktop didn't let Tovan use \u2325 F12, so Tovan kept \u2303\u2325Z. Pick another."},
        {ShortcutFailure::NoAnswer, false,
         "The desktop didn't answer when Tovan asked for \u2325 F12, so the panel has no shortcut yet. Try again here."},
        {ShortcutFailure::NoAnswer, true,
         "The desktop didn't answer when Tovan asked for \u2325 F12, so Tovan kept \u2303\u2325Z. Try again."},
    };
    fake->fail_shortcut("Alt+F12", ShortcutError{ShortcutFailure::Refused, "the facility's own words"});
    for (const Case& c : cases) {
        fake->fail_shortcut("Alt+F12", ShortcutError{c.kind, "the facility's own words"});
        // "default" re-registers Ctrl+Alt+KeyZ and "off" clears it, so each case starts from the
        // state from_registered names.
        expect_reply(set(c.from_registered ? "default" : "off"),
                     c.from_registered
                         ? resolved({{"shortcut", "Ctrl+Alt+KeyZ"}, {"label", default_label}, {"registered", true}})
                         : resolved({{"shortcut", ""}, {"label", ""}, {"registered", false}}));
        const PanelShortcut expected = c.from_registered ? PanelShortcut{"Ctrl+Alt+KeyZ", default_label, c.error, true}
                                                         : PanelShortcut{"Alt+F12", "\u2325 F12", c.error, false};
        // The reply must equal the JSON of the expected hub state in key order, error included.
        // The facility's own words never appear in the sentence.
        expect_reply(set("Alt+F12"), resolved(nlohmann::ordered_json::parse(panel_shortcut_to_json(expected))));
        EXPECT_EQ(hub->panel_shortcut(), expected);
        EXPECT_EQ(hub->key_status(PushKey::PanelShortcut),
                  c.from_registered ? KeyStatus::Ready : KeyStatus::NotRegistered);
    }
}

TEST_F(PanelShortcutTest, AHeldKeyWhoseRegistrationGoesEndsItsHold)
{
    // A hold in progress when its registration goes must end. After the hold timer has fired, off
    // or a move gives HoldEnd. Before it fires, a move gives Cancel. A move to a taken key keeps
    // the old registration, so the hold stays open and the later release ends it with HoldEnd.
    struct Case {
        const char* name;
        bool held_past_hold;
        std::string change;
        std::vector<KeyPhase> phases; // until the change
        bool released_later;          // the key's release still reaches the hub
    } cases[] = {
        {"turned off after a hold", true, "off", {KeyPhase::Down, KeyPhase::Hold, KeyPhase::HoldEnd}, false},
        {"changed after a hold", true, "Alt+F12", {KeyPhase::Down, KeyPhase::Hold, KeyPhase::HoldEnd}, false},
        {"changed before the hold", false, "Alt+F12", {KeyPhase::Down, KeyPhase::Cancel}, false},
        {"changed to a taken key", true, "Ctrl+Alt+KeyP", {KeyPhase::Down, KeyPhase::Hold}, true},
    };
    // Ctrl+Alt+KeyP is refused in every case, which the last case relies on.
    fake->fail_shortcut("Ctrl+Alt+KeyP", "BadAccess");
    for (const Case& c : cases) {
        expect_reply(set("default"),
                     resolved({{"shortcut", "Ctrl+Alt+KeyZ"}, {"label", default_label}, {"registered", true}}));
        std::vector<KeyPhase> seen;
        hub->add_key_listener(PushKey::PanelShortcut, "record",
                              make_key_callback([&](KeyPhase phase) { seen.push_back(phase); }));
        ASSERT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Pressed)) << c.name;
        if (c.held_past_hold) {
            // Advancing the clock runs nothing by itself. Running the last timer body the press
            // scheduled is what makes the press a hold.
            clock.advance(std::chrono::milliseconds(300));
            ASSERT_FALSE(timers.empty());
            timers.back()();
        }
        ASSERT_TRUE(set(c.change).ok()) << c.name;
        EXPECT_EQ(seen, c.phases) << c.name;
        // Answers whether the fake still holds the registration to deliver the release to, which
        // only the taken-key case keeps.
        EXPECT_EQ(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Released), c.released_later) << c.name;
        if (c.released_later) {
            EXPECT_EQ(seen.back(), KeyPhase::HoldEnd) << c.name;
        }
        // Replaces the recording listener with one that does nothing. The next case's press must
        // not write into this case's seen vector, which goes out of scope.
        hub->add_key_listener(PushKey::PanelShortcut, "record", make_key_callback([](KeyPhase) {}));
    }
}

TEST_F(PanelShortcutTest, TheShortcutCountsAsRegisteredOnlyOnceTheDesktopAnswered)
{
    fake->defer_shortcut_answers(true);
    std::thread start([app = app()] { register_panel_shortcut(app); });
    const PanelShortcut pending{"Ctrl+Alt+KeyZ", default_label, std::nullopt, false};
    ASSERT_TRUE(fake->pump_until([&] { return hub->panel_shortcut() == pending; }, wait_limit));
    EXPECT_EQ(hub->key_status(PushKey::PanelShortcut), KeyStatus::NotRegistered);
    expect_reply(call("main", main_page, "tovan_shortcut_state"),
                 resolved({{"shortcut", "Ctrl+Alt+KeyZ"}, {"label", default_label}, {"registered", false}}));
    // answer_deferred_shortcuts answers the pending requests and returns how many there were;
    // exactly one is expected.
    ASSERT_TRUE(fake->pump_until([&] { return fake->answer_deferred_shortcuts() == 1; }, wait_limit));
    ASSERT_TRUE(fake->pump_until([&] { return hub->panel_shortcut().registered; }, wait_limit));
    // Joined only after the answer, when the start call can return.
    start.join();
    EXPECT_EQ(hub->panel_shortcut(), registered("Ctrl+Alt+KeyZ", default_label));
    EXPECT_EQ(hub->key_status(PushKey::PanelShortcut), KeyStatus::Ready);
}

TEST_F(PanelShortcutTest, AKeyTheDesktopBindsInItsOwnSettingsIsWhatEveryReaderSees)
{
    register_panel_shortcut(app());
    show_page("panel", panel_page);
    // The fake reports that the desktop now binds the registration made for Ctrl+Alt+KeyZ to
    // another key. The fake's events are pumped until the hub shows the change.
    auto rebind = [&](ShortcutBinding binding, const std::function<bool(const PanelShortcut&)>& arrived) {
        ASSERT_TRUE(fake->rebind_shortcut("Ctrl+Alt+KeyZ", std::move(binding)));
        ASSERT_TRUE(fake->pump_until([&] { return arrived(hub->panel_shortcut()); }, wait_limit))
            << panel_shortcut_to_json(hub->panel_shortcut());
    };

    rebind(ShortcutBinding{"Ctrl+Shift+KeyK", std::nullopt},
           [](const PanelShortcut& value) { return value.shortcut == "Ctrl+Shift+KeyK"; });
    expect_reply(call("panel", panel_page, "tovan_shortcut_state"),
                 resolved({{"shortcut", "Ctrl+Shift+KeyK"}, {"label", "\u2303\u21e7K"}, {"registered", true}}));
    EXPECT_NE(fake->window("panel").scripts.back().find("Ctrl+Shift+KeyK"), std::string::npos);
    EXPECT_EQ(hub->key_status(PushKey::PanelShortcut), KeyStatus::Ready);
    // The file keeps the page's choice; the desktop keeps its own.
    EXPECT_FALSE(fs::exists(saved_file()));

    // Asking for the key the registration was first made with makes it afresh.
    expect_reply(set("default"),
                 resolved({{"shortcut", "Ctrl+Alt+KeyZ"}, {"label", default_label}, {"registered", true}}));
    // The fake holds Ctrl+Alt+KeyZ again, so the next rebind finds the registration under that
    // text.
    EXPECT_EQ(fake->registered_shortcuts(), std::vector<std::string>{"Ctrl+Alt+KeyZ"});
    rebind(ShortcutBinding{"Ctrl+Shift+KeyK", std::nullopt},
           [](const PanelShortcut& value) { return value.shortcut == "Ctrl+Shift+KeyK"; });

    // A key the desktop describes in words of its own shows in them.
    rebind(ShortcutBinding{"", "Hyper+Print"}, [](const PanelShortcut& value) { return value.label == "Hyper+Print"; });
    EXPECT_EQ(hub->panel_shortcut(), (PanelShortcut{"Ctrl+Shift+KeyK", "Hyper+Print", std::nullopt, true}));

    // No key at all: not registered, and a hold of the key ends.
    std::vector<KeyPhase> seen;
    hub->add_key_listener(PushKey::PanelShortcut, "record",
                          make_key_callback([&](KeyPhase phase) { seen.push_back(phase); }));
    ASSERT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Pressed));
    // The hold is made to begin before the desktop takes the key away, so losing the key must end
    // it with HoldEnd.
    clock.advance(std::chrono::milliseconds(300));
    timers.back()();
    // With neither text nor description the registration counts as lost. The label returns to the
    // one derived from the last shortcut text, and an error asks for a new key.
    rebind(ShortcutBinding{"", std::string()}, [](const PanelShortcut& value) { return !value.registered; });
    EXPECT_EQ(
        hub->panel_shortcut(),
        (PanelShortcut{"Ctrl+Shift+KeyK", "\u2303\u21e7K",
                       "The desktop has no key set for the panel now, so the panel has no shortcut. Pick one here.",
                       false}));
    EXPECT_EQ(hub->key_status(PushKey::PanelShortcut), KeyStatus::NotRegistered);
    EXPECT_EQ(seen, (std::vector<KeyPhase>{KeyPhase::Down, KeyPhase::Hold, KeyPhase::HoldEnd}));

    // A new choice of the page replaces the registration that lost its key.
    expect_reply(set("Alt+F12"), resolved({{"shortcut", "Alt+F12"}, {"label", "\u2325 F12"}, {"registered", true}}));
    EXPECT_EQ(fake->registered_shortcuts(), std::vector<std::string>{"Alt+F12"});
}

// A save that fails half-way leaves the saved choice as it was and nothing beside it.
TEST_F(PanelShortcutTest, AFailedWriteKeepsTheSavedFileAndLeavesNoTemporaryFile)
{
    // A saved Alt+F12 is registered at start, so the failing write replaces a file that already
    // exists.
    save_raw("{\"shortcut\":\"Alt+F12\"}");
    register_panel_shortcut(app());
    Result<PageReply> reply = [&] {
        // While full is in scope, the save's write fails with File too large, as the reply shows.
        // The scope ends inside the lambda, before the file is read back.
        FileSizeLimit full;
        return set("ctrl+alt+p");
    }();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->kind, PageReplyKind::Rejected);
    EXPECT_EQ(reply->value, "The shortcut works now but couldn't be saved for next time: File too large (os error 27)");
    EXPECT_EQ(saved(), "{\"shortcut\":\"Alt+F12\"}");
    std::vector<std::string> names;
    // Only the saved file remains in the folder, so no partly written temporary file is left
    // beside it.
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"panel-shortcut.json"});
}

// Under the umask of a user with a group of their own (002) as under the usual one (022), the
// saved shortcut is the user's alone and is the one the next start takes.
TEST_F(PanelShortcutTest, TheSavedShortcutSurvivesARestartUnderAnyUmask)
{
    // A restart within one app: every registration is released, the hub is cleared, and the
    // shortcut is registered again from the saved file.
    auto start_again = [&] {
        const std::vector<std::string> held = fake->registered_shortcuts();
        for (const std::string& text : held) (void)app().unregister_shortcut(text);
        hub->set_panel_shortcut(PanelShortcut{});
        register_panel_shortcut(app());
    };
    for (mode_t mask : {mode_t{002}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        // Removing the folder makes the save create both the folder and the file under the umask
        // in force.
        fs::remove_all(folder());
        start_again();
        {
            ScopedUmask umask(mask);
            expect_reply(set("ctrl+alt+p"),
                         resolved({{"shortcut", "Ctrl+Alt+KeyP"}, {"label", "\u2303\u2325P"}, {"registered", true}}));
        }
        // The file comes out 0600 and its folder 0700 under either umask.
        EXPECT_EQ(mode_of(saved_file()), 0600);
        EXPECT_EQ(mode_of(folder()), 0700);

        start_again();
        EXPECT_EQ(panel_shortcut_to_json(hub->panel_shortcut()),
                  panel_shortcut_to_json(registered("Ctrl+Alt+KeyP", "\u2303\u2325P")));
        EXPECT_EQ(fake->registered_shortcuts(), std::vector<std::string>{"Ctrl+Alt+KeyP"});
    }
}

// A file that an earlier version left writable by the user's own group (umask 002) is taken and
// made private; one that others may write is not taken, and the start says why.
TEST_F(PanelShortcutTest, AnOlderGroupWritableFileIsTightenedAndAnUnsafeOneIsRefusedWithALogLine)
{
    // The group-writable case is only checked when the user's primary group is their own. Such a
    // 0664 file is then accepted and narrowed to 0600.
    if (primary_group_is_private()) {
        save_raw("{\"shortcut\":\"Alt+F12\"}", 0664);
        EXPECT_EQ(saved_panel_shortcut(app()), "Alt+F12");
        EXPECT_EQ(mode_of(saved_file()), 0600);
    }

    // A file others may write is not used. The default is taken instead, one line naming the file
    // and its mode goes to standard error, and the mode is left at 0666.
    save_raw("{\"shortcut\":\"Alt+F12\"}", 0666);
    ::testing::internal::CaptureStderr();
    std::optional<std::string> taken = saved_panel_shortcut(app());
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken, "Ctrl+Alt+KeyZ");
    EXPECT_EQ(said, "Tovan: the saved panel shortcut is not used: \"" + saved_file().string() +
                        "\" may be written by other users (mode 0666)\n");
    EXPECT_EQ(mode_of(saved_file()), 0666);

    // A missing file is the usual first start and says nothing.
    fs::remove(saved_file());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(saved_panel_shortcut(app()), "Ctrl+Alt+KeyZ");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PanelShortcutTest, StateAnswersTheMainPageAndThePanelOnly)
{
    register_panel_shortcut(app());
    // Both the window label and the URL must match. The main window on the main page and the panel
    // window on the panel page are answered; a popup on the main page, or the main window on the
    // panel URL, is not.
    const PageReply expected =
        resolved({{"shortcut", "Ctrl+Alt+KeyZ"}, {"label", default_label}, {"registered", true}});
    expect_reply(call("main", main_page, "tovan_shortcut_state"), expected);
    expect_reply(call("panel", panel_page, "tovan_shortcut_state"), expected);
    expect_reply(call("popup-1", main_page, "tovan_shortcut_state"), rejected("Only the Tovan Studio can read this."));
    expect_reply(call("main", "http://127.0.0.1:4317/panel", "tovan_shortcut_state"),
                 rejected("Only the Tovan Studio can read this."));
}

TEST_F(PanelShortcutTest, ShortcutPressesDriveThePanelShortcutKey)
{
    register_panel_shortcut(app());
    std::vector<KeyPhase> seen;
    hub->add_key_listener(PushKey::PanelShortcut, "record",
                          make_key_callback([&](KeyPhase phase) { seen.push_back(phase); }));
    // A press released 120 ms later, with no timer run, reaches the listener as Down then Tap.
    ASSERT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Pressed));
    clock.advance(std::chrono::milliseconds(120));
    ASSERT_TRUE(fake->press_shortcut("Ctrl+Alt+KeyZ", ShortcutState::Released));
    EXPECT_EQ(seen, (std::vector<KeyPhase>{KeyPhase::Down, KeyPhase::Tap}));
}

} // namespace
} // namespace tovan::testing
