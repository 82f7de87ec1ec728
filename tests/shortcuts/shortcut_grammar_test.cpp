/*
 * Checks the panel-shortcut grammar through its public functions: parse_panel_shortcut turns typed
 * text into nothing, a canonical text or a refusal sentence; shortcut_label renders canonical text
 * as symbols; reserved_shortcut_reason looks up system-kept combinations. The outcome helper
 * flattens the parser's three answers into one string so each table row is a single comparison.
 * Refusals are compared as whole sentences, so any change in wording must be made in the expected
 * texts too.
 */
#include "shortcuts/shortcut_grammar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovan {
namespace {

// E1 is the answer for malformed modifier lists: empty parts, unknown or repeated modifiers, or
// more modifiers than the four canonical ones. E2 is the answer for a key the grammar has no name
// for. E3 is the answer when none of Ctrl, Alt or Super is present.
const std::string E1 = "That isn't a shortcut Tovan can use. Press a key with Ctrl, Alt or the system key.";
const std::string E2 = "Tovan can't use that key for a shortcut. Try a letter, a number, Space or F1-F24.";
const std::string E3 = "Hold Ctrl, Alt or the Command key with it, so it doesn't get in the way of typing.";

// What the parser answers, written as one text: "none", the canonical text, or "refused: <sentence>".
std::string outcome(std::string_view typed)
{
    // An error means refused; a value holding nullopt means the shortcut was switched off or left
    // empty.
    Result<std::optional<std::string>> parsed = parse_panel_shortcut(typed);
    if (!parsed) return "refused: " + parsed.error();
    return parsed->value_or("none");
}

// Parsing trims blanks (including non-ASCII spaces), ignores case, allows blanks around '+', maps
// aliases such as cmd, option and control, and writes modifiers in the fixed order Ctrl, Alt,
// Shift, Super whatever order they were typed in. For example, "cmd + shift + k" becomes
// "Shift+Super+KeyK". Function keys take at most two digits from 1 to 24: "F07" becomes F7, while
// "f007", "f0" and "f25" are refused. A lone letter "f" means KeyF.
TEST(ShortcutGrammar, ParsesTypedTextIntoCanonicalTextOrItsRefusal)
{
    struct Case {
        std::string typed;
        std::string expected;
    } cases[] = {
        {"", "none"},
        {"  OFF \t", "none"},
        {"\u3000off\u00A0", "none"},
        {"Default", "Ctrl+Alt+KeyZ"},
        {" deFAULT ", "Ctrl+Alt+KeyZ"},
        {"cmd + shift + k", "Shift+Super+KeyK"},
        {"option+control+9", "Ctrl+Alt+Digit9"},
        {"Ctrl+Alt+Shift+Super+KeyA", "Ctrl+Alt+Shift+Super+KeyA"},
        {"Ctrl+Alt+Shift+Super+Meta+KeyA", "refused: " + E1},
        {"ctrl+meta+Space", "refused: \u2303\u2318 Space is kept by the system for the emoji viewer. Pick another."},
        {"Shift+KeyA", "refused: " + E3},
        {"KeyA", "refused: " + E3},
        {"a", "refused: " + E3},
        {"Ctrl+\u00FC", "refused: " + E2},
        {"Ctrl+Ctrl+KeyA", "refused: " + E1},
        {"cmd+Command+KeyA", "refused: " + E1},
        {"ctrl+arrowleft", "Ctrl+ArrowLeft"},
        {"alt+PAGEUP", "Alt+PageUp"},
        {"Ctrl+", "refused: " + E1},
        {"Ctrl++KeyA", "refused: " + E1},
        {"+", "refused: " + E1},
        {"Hyper+KeyA", "refused: " + E1},
        // Modifiers are examined before the key.
        {"Hyper+\u00FC", "refused: " + E1},
        {"alt+f7", "Alt+F7"},
        {"alt+F07", "Alt+F7"},
        {"alt+f24", "Alt+F24"},
        {"alt+f0", "refused: " + E2},
        {"alt+f25", "refused: " + E2},
        {"alt+f007", "refused: " + E2},
        {"alt+f", "Alt+KeyF"},
        {"WIN+keyq", "refused: \u2318Q is kept by the system for quitting apps. Pick another."},
        {"ctrl+alt+digit0", "Ctrl+Alt+Digit0"},
        {"ctrl+alt+digit", "refused: " + E2},
        // Full Unicode lower-casing: the Kelvin sign lower-cases to the letter k.
        {"ctrl+\u212A", "Ctrl+KeyK"},
        {"CONTROL+\u0130", "refused: " + E2},
        {"Ctrl+Space", "refused: \u2303 Space is kept by the system for switching input sources. Pick another."},
        {"cmd+shift+3", "refused: \u21E7\u23183 is kept by the system for screenshots. Pick another."},
        {"cmd+shift+6", "Shift+Super+Digit6"},
        {"Super+Alt+Space", "refused: \u2325\u2318 Space is kept by the system for Finder search. Pick another."},
    };
    // The typed text is added to the failure message because many rows share the same expected
    // refusal.
    for (const Case& c : cases) EXPECT_EQ(outcome(c.typed), c.expected) << "typed \"" << c.typed << "\"";
}

// Modifier symbols come out in the order Ctrl, Alt, Shift, Super even when the text lists them
// otherwise. A key drawn as one symbol follows with no gap, while a named key such as Space, F12
// or PageDown is preceded by a blank.
TEST(ShortcutGrammar, LabelsShowModifierSymbolsInFixedOrderAndKeySymbols)
{
    struct Case {
        std::string text;
        std::string label;
    } cases[] = {
        {"Ctrl+Alt+KeyZ", "\u2303\u2325Z"},
        {"Super+Space", "\u2318 Space"},
        {"Ctrl+Alt+ArrowUp", "\u2303\u2325\u2191"},
        {"Alt+F12", "\u2325 F12"},
        {"Alt+F1", "\u2325 F1"},
        {"Shift+Super+Digit3", "\u21E7\u23183"},
        {"Super+Shift+Ctrl+Alt+Enter", "\u2303\u2325\u21E7\u2318\u21A9"},
        {"Ctrl+Backquote", "\u2303`"},
        {"Ctrl+Backslash", "\u2303\\"},
        {"Ctrl+BracketRight", "\u2303]"},
        {"Ctrl+PageDown", "\u2303 PageDown"},
        // Without modifiers a long key still gets its blank.
        {"Home", " Home"},
        {"KeyA", "A"},
    };
    for (const Case& c : cases) EXPECT_EQ(shortcut_label(c.text), c.label) << c.text;
}

// The lookup compares the exact canonical text, so lower-cased or reordered text finds nothing;
// callers must pass parser output. collect_shortcut_parts emits the set modifiers in canonical
// order and then the key.
TEST(ShortcutGrammar, ReservedRowsMatchOnlyTheExactCanonicalText)
{
    EXPECT_EQ(reserved_shortcut_reason("Ctrl+Super+KeyQ"), "locking the screen");
    EXPECT_EQ(reserved_shortcut_reason("Super+KeyM"), "minimising windows");
    EXPECT_EQ(reserved_shortcut_reason("super+keym"), std::nullopt);
    EXPECT_EQ(reserved_shortcut_reason("Super+Ctrl+KeyQ"), std::nullopt);
    EXPECT_EQ(collect_shortcut_parts({.ctrl = true, .super = true}, "KeyQ"),
              (std::vector<std::string>{"Ctrl", "Super", "KeyQ"}));
}

} // namespace
} // namespace tovan
