// Global keys through the desktop portal: the trigger texts both ways, and registrations against
// Debian's own xdg-desktop-portal frontend with a fake GlobalShortcuts backend (or none) on a
// private session bus.

#include "framework/gtk/portal_shortcuts.h"

#include "../../base/scratch_folder.h"
#include "gtk_test_support.h"
#include "private_portal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tovan {
namespace {

using namespace std::chrono_literals;
using portal_testing::PortalBackend;
using portal_testing::PrivatePortal;

// A text that fails to parse records a non-fatal failure naming it and yields a default Shortcut,
// so the case list keeps running.
Shortcut shortcut(const std::string& text)
{
    Result<Shortcut> parsed = parse_shortcut(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Shortcut{};
}

// For example, KeyZ becomes lowercase z, Digit3 becomes 3, Super becomes LOGO and Quote becomes
// apostrophe.
TEST(PortalTrigger, ShortcutsGoOutInTheShortcutsSpecificationsSyntax)
{
    struct Case {
        const char* shortcut;
        const char* trigger;
    } cases[] = {
        {"Ctrl+Alt+KeyZ", "CTRL+ALT+z"},
        {"Shift+Super+Digit3", "SHIFT+LOGO+3"},
        {"Alt+F12", "ALT+F12"},
        {"Ctrl+PageUp", "CTRL+Page_Up"},
        {"Ctrl+Alt+Space", "CTRL+ALT+space"},
        {"Ctrl+Quote", "CTRL+apostrophe"},
        {"Super+ArrowLeft", "LOGO+Left"},
        {"Ctrl+Shift+Enter", "CTRL+SHIFT+Return"},
        {"Ctrl+Backquote", "CTRL+grave"},
        {"Ctrl+Alt+Shift+Super+Delete", "CTRL+ALT+SHIFT+LOGO+Delete"},
    };
    for (const Case& c : cases) EXPECT_EQ(portal_trigger(shortcut(c.shortcut)), c.trigger) << c.shortcut;
}

// Reading accepts modifiers in any case and order, angle-bracket modifiers, Meta for Super and
// surrounding spaces, and always gives canonical text. For example, Meta+Shift+K reads as
// Shift+Super+KeyK. It rejects a missing or repeated modifier, unknown words, keys outside the
// set, F25, a leading zero and non-ASCII keys.
TEST(PortalTrigger, DesktopsWordsForAKeyReadBackWhereTheyCan)
{
    struct Case {
        const char* words;
        std::optional<std::string> shortcut;
    } cases[] = {
        {"CTRL+ALT+z", "Ctrl+Alt+KeyZ"},
        {"Ctrl+Alt+Z", "Ctrl+Alt+KeyZ"},
        {"Meta+Shift+K", "Shift+Super+KeyK"},
        {"shift+ctrl+return", "Ctrl+Shift+Enter"},
        {"<Control><Alt>z", "Ctrl+Alt+KeyZ"},
        {"<Primary><Super>Page_Down", "Ctrl+Super+PageDown"},
        {"Ctrl+PgUp", "Ctrl+PageUp"},
        {"LOGO+SHIFT+3", "Shift+Super+Digit3"},
        {" Alt + F7 ", "Alt+F7"},
        {"Ctrl+,", "Ctrl+Comma"},
        {"Super+Space", "Super+Space"},
        // No modifier, Num Lock, unknown words and keys, or no key at all.
        {"", std::nullopt},
        {"F9", std::nullopt},
        {"z", std::nullopt},
        {"NUM+CTRL+z", std::nullopt},
        {"Ctrl+Ctrl+z", std::nullopt},
        {"Ctrl+Hyper+z", std::nullopt},
        {"Ctrl+Print", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"<Control>", std::nullopt},
        {"<Control", std::nullopt},
        {"Ctrl+F25", std::nullopt},
        {"Ctrl+F07", std::nullopt},
        {"Ctrl+\u00e9", std::nullopt},
    };
    for (const Case& c : cases) {
        // Comparing optional texts prints the unexpected reading itself when a case fails.
        std::optional<Shortcut> read = shortcut_from_trigger(c.words);
        EXPECT_EQ(read ? std::optional<std::string>(read->text()) : std::nullopt, c.shortcut)
            << "\"" << c.words << "\"";
    }
}

TEST(PortalTrigger, EveryKeyReadsBackFromItsOwnTrigger)
{
    std::vector<std::string> keys = {"Space",       "Enter",        "Tab",       "Backquote", "Minus",     "Equal",
                                     "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote",     "Comma",
                                     "Period",      "Slash",        "ArrowUp",   "ArrowDown", "ArrowLeft", "ArrowRight",
                                     "Home",        "End",          "PageUp",    "PageDown",  "Insert",    "Delete"};
    // With the 24 named keys this gives 84 keys: A to Z, 0 to 9, and F1 to F24.
    for (char c = 'A'; c <= 'Z'; ++c) keys.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) keys.push_back(std::string("Digit") + c);
    for (int n = 1; n <= 24; ++n) keys.push_back("F" + std::to_string(n));
    for (const std::string& key : keys) {
        const Shortcut original = shortcut("Ctrl+Alt+" + key);
        std::optional<Shortcut> read = shortcut_from_trigger(portal_trigger(original));
        // Stops at the first key whose trigger does not read back, showing that trigger.
        ASSERT_TRUE(read) << portal_trigger(original);
        EXPECT_EQ(read->text(), original.text());
    }
}

// The portal's side of registrations, on a private bus.
class PortalShortcutsTest : public ::testing::Test {
protected:
    void start_portal(PortalBackend backend, std::string_view mode = "bind")
    {
        // ASSERT inside a void helper only leaves the helper, so callers wrap start_portal in
        // ASSERT_NO_FATAL_FAILURE to end the test.
        if (std::optional<std::string> missing = portal_testing::missing_portal_tools())
            GTEST_SKIP() << "The portal tests need the desktop portal: " << *missing
                         << " (scripts/install-deps installs it).";
        Result<PrivatePortal> started = PrivatePortal::start(scratch / "portal", backend, mode);
        ASSERT_TRUE(started) << started.error();
        portal.emplace(std::move(started).value());
    }

    // An empty address means the private portal's bus. A second call replaces the earlier
    // PortalShortcuts.
    void make_keys(std::chrono::milliseconds limit = 20s, std::string address = {})
    {
        PortalShortcutsOptions options;
        options.answer_limit = limit;
        options.app_id = "app.tovan.test";
        options.bus_address = address.empty() ? portal->bus_address() : std::move(address);
        // Events are appended from the callback, in the order the loop delivers them.
        keys.emplace(std::move(options), [this](const ShortcutEvent& event) { events.push_back(event); });
    }

    // Registers and turns the loop until the answer came.
    ShortcutRegistration bind(const std::string& text, std::chrono::milliseconds limit = 30s)
    {
        // The callback fills this local through its reference capture, and the loop is pumped
        // until it is set.
        std::optional<ShortcutRegistration> answer;
        keys->bind(shortcut(text), "Open the panel",
                   [&](ShortcutRegistration outcome) { answer = std::move(outcome); });
        EXPECT_TRUE(test::pump_until([&] { return answer.has_value(); }, limit)) << "no answer; " << portal->log();
        // On timeout a NoAnswer error stands in, so callers can check the answer rather than read
        // an empty optional.
        return answer ? *answer : ShortcutRegistration(ShortcutError{ShortcutFailure::NoAnswer, "the test gave up"});
    }

    bool wait_for_events(std::size_t count)
    {
        // True once at least `count` events arrived within 10 s.
        return test::pump_until([&] { return events.size() >= count; }, 10s);
    }

    // Members are destroyed in reverse order: keys, then portal, then scratch, so the folder the
    // processes use outlives them.
    ScratchFolder scratch;
    std::optional<PrivatePortal> portal;
    std::optional<PortalShortcuts> keys;
    std::vector<ShortcutEvent> events;
};

TEST_F(PortalShortcutsTest, ABoundShortcutReportsPressReleaseAndTheDesktopsNewKeys)
{
    ASSERT_NO_FATAL_FAILURE(start_portal(PortalBackend::FakeShortcuts));
    make_keys();
    ShortcutRegistration bound = bind("Ctrl+Alt+KeyZ");
    ASSERT_TRUE(bound) << bound.error().message << "\n" << portal->log();
    // The binding carries the canonical text, and no trigger because the desktop's key read back.
    EXPECT_EQ(*bound, (ShortcutBinding{"Ctrl+Alt+KeyZ", std::nullopt}));
    // The fake records the id as the canonical text and the preferred trigger as portal_trigger's
    // text.
    EXPECT_TRUE(portal->wait_for_call(
        [](const nlohmann::json& call) {
            return call.value("call", "") == "BindShortcuts" &&
                   call["shortcuts"] == nlohmann::json::array({{{"id", "Ctrl+Alt+KeyZ"},
                                                                {"description", "Open the panel"},
                                                                {"preferred_trigger", "CTRL+ALT+z"}}});
        },
        5s))
        << portal->log();

    // A key held down reports one press; its release one release.
    ASSERT_TRUE(portal->press("Ctrl+Alt+KeyZ"));
    // A second press while the key is held adds no event, so four are expected: press, release and
    // two rebinds.
    ASSERT_TRUE(portal->press("Ctrl+Alt+KeyZ"));
    ASSERT_TRUE(portal->release("Ctrl+Alt+KeyZ"));
    ASSERT_TRUE(portal->change("Ctrl+Alt+KeyZ", "Shift+Ctrl+K"));
    ASSERT_TRUE(portal->change("Ctrl+Alt+KeyZ", "Hyper+Print"));
    ASSERT_TRUE(wait_for_events(4)) << events.size() << "\n" << portal->log();
    // Pumping 200 ms more lets any surplus event arrive before the count is checked.
    test::pump_for(200ms);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].state, ShortcutState::Pressed);
    EXPECT_EQ(events[1].state, ShortcutState::Released);
    EXPECT_EQ(events[2].state, ShortcutState::Rebound);
    // The desktop's Shift+Ctrl+K reads back in canonical form.
    EXPECT_EQ(events[2].binding, (ShortcutBinding{"Ctrl+Shift+KeyK", std::nullopt}));
    // A trigger that cannot be read gives an empty shortcut text and keeps the desktop's words.
    EXPECT_EQ(events[3].binding, (ShortcutBinding{"", "Hyper+Print"}));
    for (const ShortcutEvent& event : events) EXPECT_EQ(event.shortcut, "Ctrl+Alt+KeyZ");

    // Unregistering closes the session.
    ASSERT_TRUE(keys->unbind(shortcut("Ctrl+Alt+KeyZ")));
    EXPECT_TRUE(portal->wait_for_call([](const nlohmann::json& call) { return call.value("call", "") == "Close"; }, 5s))
        << portal->log();
    // Nothing is registered any more, so a second unbind answers false.
    EXPECT_FALSE(keys->unbind(shortcut("Ctrl+Alt+KeyZ")));
}

TEST_F(PortalShortcutsTest, ABindingTheDesktopDoesNotGiveIsAFailureAndLeavesNoSession)
{
    ASSERT_NO_FATAL_FAILURE(start_portal(PortalBackend::FakeShortcuts));
    struct Case {
        const char* mode;
        ShortcutFailure kind;
    } cases[] = {
        {"cancel", ShortcutFailure::Refused},
        {"none", ShortcutFailure::Refused},
        // A portal that never answers: the wait is bounded, and it is no registration.
        {"silent", ShortcutFailure::NoAnswer},
    };
    // The 1500 ms answer limit lets the silent case end well inside bind's 30 s pump.
    make_keys(1500ms);
    for (const Case& c : cases) {
        ASSERT_TRUE(portal->set_mode(c.mode));
        // The record keeps every case's calls, so each case counts Close calls before and after
        // its bind.
        auto closes = [&] {
            std::vector<nlohmann::json> calls = portal->calls();
            return std::count_if(calls.begin(), calls.end(),
                                 [](const nlohmann::json& call) { return call.value("call", "") == "Close"; });
        };
        const auto closes_before = closes();
        ShortcutRegistration bound = bind("Alt+F12");
        ASSERT_FALSE(bound) << c.mode;
        EXPECT_EQ(bound.error().kind, c.kind) << c.mode << ": " << bound.error().message;
        // Its session is closed again.
        EXPECT_TRUE(test::poll_until([&] { return closes() > closes_before; }, 10s)) << c.mode << "\n" << portal->log();
        // A failed registration leaves nothing to unbind.
        EXPECT_FALSE(keys->unbind(shortcut("Alt+F12"))) << c.mode;
    }
}

TEST_F(PortalShortcutsTest, WithoutTheInterfaceOrABusEveryRegistrationIsUnsupported)
{
    ASSERT_NO_FATAL_FAILURE(start_portal(PortalBackend::None));
    struct Case {
        const char* name;
        std::string address;
        const char* says;
    } cases[] = {
        {"a portal without a GlobalShortcuts backend", "", "GlobalShortcuts"},
        {"no bus at that address", "unix:path=" + (scratch / "no-bus").string(), "cannot be reached"},
    };
    for (const Case& c : cases) {
        // An empty address uses the portal's bus, which has no GlobalShortcuts backend.
        make_keys(20s, c.address);
        for (const char* text : {"Ctrl+Alt+KeyZ", "Alt+F12"}) {
            ShortcutRegistration bound = bind(text);
            ASSERT_FALSE(bound) << c.name;
            EXPECT_EQ(bound.error().kind, ShortcutFailure::Unsupported) << c.name;
            EXPECT_NE(bound.error().message.find(c.says), std::string::npos) << c.name << ": " << bound.error().message;
            // rfind at position 0 is a starts-with test on the fixed message prefix.
            EXPECT_EQ(bound.error().message.rfind("This desktop session lets no application use global keys: ", 0), 0u)
                << bound.error().message;
        }
    }
}

} // namespace
} // namespace tovan
