/*
 * Parses typed shortcut text into a canonical form such as "Ctrl+Shift+KeyK", and renders
 * canonical text as a label. parse_panel_shortcut trims the text and splits it on '+'. It takes
 * each modifier word once, in any order, before a single key, and requires Ctrl, Alt or Super. It
 * then rebuilds the text in the fixed modifier order of collect_shortcut_parts and refuses
 * combinations listed as kept by the system. shortcut_label expects canonical text: it writes
 * modifier symbols in a fixed order, then the key without its Key/Digit prefix or as its symbol.
 * Refusals carry sentences meant for the user.
 */
#include "shortcuts/shortcut_grammar.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace tovan {

namespace {

constexpr std::string_view NOT_A_SHORTCUT =
    "That isn't a shortcut Tovan can use. Press a key with Ctrl, Alt or the system key.";
constexpr std::string_view UNUSABLE_KEY =
    "Tovan can't use that key for a shortcut. Try a letter, a number, Space or F1-F24.";
constexpr std::string_view NEEDS_MODIFIER =
    "Hold Ctrl, Alt or the Command key with it, so it doesn't get in the way of typing.";

// Typed shortcuts have at most the four modifiers and a key.
constexpr std::size_t MAX_PARTS = 5;

enum class ModifierSlot { Ctrl, Alt, Shift, Super };

// Several words map to one slot, so "cmd", "win" and "meta" all set Super; matching is done
// against the lowercased word.
constexpr std::array<std::pair<std::string_view, ModifierSlot>, 12> MODIFIER_WORDS = {{
    {"ctrl", ModifierSlot::Ctrl},
    {"control", ModifierSlot::Ctrl},
    {"alt", ModifierSlot::Alt},
    {"opt", ModifierSlot::Alt},
    {"option", ModifierSlot::Alt},
    {"shift", ModifierSlot::Shift},
    {"super", ModifierSlot::Super},
    {"cmd", ModifierSlot::Super},
    {"command", ModifierSlot::Super},
    {"win", ModifierSlot::Super},
    {"windows", ModifierSlot::Super},
    {"meta", ModifierSlot::Super},
}};

// Also the order of matching.
constexpr std::array<std::string_view, 24> NAMED_KEYS = {
    "Space",     "Enter",      "Tab",   "Backquote", "Minus",  "Equal",    "BracketLeft", "BracketRight",
    "Backslash", "Semicolon",  "Quote", "Comma",     "Period", "Slash",    "ArrowUp",     "ArrowDown",
    "ArrowLeft", "ArrowRight", "Home",  "End",       "PageUp", "PageDown", "Insert",      "Delete"};

// Entries are compared with canonical text, so each must be spelled in the Ctrl, Alt, Shift, Super
// order that collect_shortcut_parts produces.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> RESERVED = {{
    {"Super+Space", "Spotlight"},
    {"Alt+Super+Space", "Finder search"},
    {"Ctrl+Space", "switching input sources"},
    {"Ctrl+Alt+Space", "switching input sources"},
    {"Super+Tab", "switching apps"},
    {"Super+KeyQ", "quitting apps"},
    {"Super+KeyW", "closing windows"},
    {"Super+KeyH", "hiding apps"},
    {"Super+KeyM", "minimising windows"},
    {"Ctrl+Super+KeyQ", "locking the screen"},
    {"Ctrl+Super+Space", "the emoji viewer"},
    {"Shift+Super+Digit3", "screenshots"},
    {"Shift+Super+Digit4", "screenshots"},
    {"Shift+Super+Digit5", "screenshots"},
}};

// A key without an entry here (Space, Tab, Home, F5, or a letter or digit after its prefix is
// removed) is shown by its name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> KEY_SYMBOLS = {{
    {"Enter", "\u21A9"},
    {"Minus", "-"},
    {"Equal", "="},
    {"Quote", "'"},
    {"Comma", ","},
    {"Slash", "/"},
    {"Period", "."},
    {"ArrowUp", "\u2191"},
    {"ArrowDown", "\u2193"},
    {"ArrowLeft", "\u2190"},
    {"ArrowRight", "\u2192"},
    {"Backquote", "`"},
    {"Backslash", "\\"},
    {"Semicolon", ";"},
    {"BracketLeft", "["},
    {"BracketRight", "]"},
}};

// The label loop walks this table, so symbols always come in this order, whatever order the text
// lists the modifiers in.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> MODIFIER_SYMBOLS = {{
    {"Ctrl", "\u2303"},
    {"Alt", "\u2325"},
    {"Shift", "\u21E7"},
    {"Super", "\u2318"},
}};

// Only ASCII letters are folded; every other byte is compared exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return static_cast<char>(c - 'a' + 'A'); }

// Empty pieces are kept and at least one part is always returned: "Ctrl++A" gives "Ctrl", "", "A",
// and "" gives one empty part. The parser rejects empty parts, and shortcut_label relies on back()
// existing.
std::vector<std::string_view> split_on_plus(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) return parts;
        start = plus + 1;
    }
}

bool& slot_of(ShortcutModifiers& modifiers, ModifierSlot slot)
{
    switch (slot) {
    case ModifierSlot::Ctrl:
        return modifiers.ctrl;
    case ModifierSlot::Alt:
        return modifiers.alt;
    case ModifierSlot::Shift:
        return modifiers.shift;
    case ModifierSlot::Super:
        break;
    }
    // Super breaks out of the switch to reach here, so every path returns a reference.
    return modifiers.super;
}

// Turns on the modifier a word names; false for an unknown word or a modifier already on.
bool add_modifier(ShortcutModifiers& modifiers, std::string_view part)
{
    const std::string word = to_lower_full(part);
    for (const auto& [name, slot] : MODIFIER_WORDS) {
        if (name != word) continue;
        bool& on = slot_of(modifiers, slot);
        // A repeated modifier is refused, including synonyms: "ctrl+control+a" fails because both
        // words set Ctrl.
        if (on) return false;
        on = true;
        return true;
    }
    return false;
}

// "F" plus 1 to 24 written with at most two digits, leading zeros allowed ("f07").
std::optional<std::string> function_key(std::string_view lowered)
{
    // Two or three characters allow "f1" through "f24" and "f07", but not "f007". The number
    // therefore stays below 100.
    if (lowered.size() < 2 || lowered.size() > 3 || lowered[0] != 'f') return std::nullopt;
    int number = 0;
    for (char c : lowered.substr(1)) {
        if (!is_digit(c)) return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 24) return std::nullopt;
    return "F" + std::to_string(number);
}

std::optional<std::string> key_name(std::string_view part)
{
    // Named keys are tried first and case-insensitively, so "space" becomes "Space" before the
    // single-character rules run.
    for (std::string_view name : NAMED_KEYS) {
        if (equals_ascii_ignoring_case(part, name)) return std::string(name);
    }
    const std::string lowered = to_lower_full(part);
    if (lowered.size() == 1 && is_lower_letter(lowered[0])) return std::string("Key") + upper(lowered[0]);
    if (lowered.size() == 1 && is_digit(lowered[0])) return std::string("Digit") + lowered[0];
    // The canonical spellings "keya" and "digit5" are accepted back, giving KeyA and Digit5.
    if (lowered.size() == 4 && lowered.starts_with("key") && is_lower_letter(lowered[3]))
        return std::string("Key") + upper(lowered[3]);
    if (lowered.size() == 6 && lowered.starts_with("digit") && is_digit(lowered[5]))
        return std::string("Digit") + lowered[5];
    return function_key(lowered);
}

std::string join_parts(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += '+';
        text += part;
    }
    return text;
}

} // namespace

Result<std::optional<std::string>> parse_panel_shortcut(std::string_view text)
{
    const std::string_view trimmed = trim_white_space(text);
    // Empty text and "off" succeed with no shortcut, which is distinct from a failure.
    if (trimmed.empty() || equals_ascii_ignoring_case(trimmed, "off")) return std::optional<std::string>{};
    // "default" returns the default shortcut directly, without the modifier and reserved checks
    // below.
    if (equals_ascii_ignoring_case(trimmed, "default"))
        return std::optional<std::string>(std::string(DEFAULT_PANEL_SHORTCUT));

    std::vector<std::string_view> parts = split_on_plus(trimmed);
    for (std::string_view& part : parts) part = trim_white_space(part);
    for (std::string_view part : parts) {
        // This catches a trailing, leading or doubled '+', as in "ctrl+", "+a" or "ctrl++a".
        if (part.empty()) return fail(std::string(NOT_A_SHORTCUT));
    }
    if (parts.size() > MAX_PARTS) return fail(std::string(NOT_A_SHORTCUT));

    ShortcutModifiers modifiers;
    // Every part except the last must be a modifier word, so "a+ctrl" fails with NOT_A_SHORTCUT
    // because "a" is not a modifier word.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!add_modifier(modifiers, parts[i])) return fail(std::string(NOT_A_SHORTCUT));
    }
    std::optional<std::string> key = key_name(parts.back());
    if (!key) return fail(std::string(UNUSABLE_KEY));
    // Shift alone is not enough: "shift+a" gets NEEDS_MODIFIER.
    if (!modifiers.ctrl && !modifiers.alt && !modifiers.super) return fail(std::string(NEEDS_MODIFIER));

    // For example, " cmd + shift + 4 " gives the parts cmd, shift and 4, which rebuild as
    // "Shift+Super+Digit4". That matches the reserved list, so it is refused with its reason.
    std::string canonical = join_parts(collect_shortcut_parts(modifiers, *key));
    if (std::optional<std::string_view> reason = reserved_shortcut_reason(canonical))
        return fail(shortcut_label(canonical) + " is kept by the system for " + std::string(*reason) +
                    ". Pick another.");
    return std::optional<std::string>(std::move(canonical));
}

std::vector<std::string> collect_shortcut_parts(const ShortcutModifiers& modifiers, std::string_view key)
{
    std::vector<std::string> parts;
    if (modifiers.ctrl) parts.emplace_back("Ctrl");
    if (modifiers.alt) parts.emplace_back("Alt");
    if (modifiers.shift) parts.emplace_back("Shift");
    if (modifiers.super) parts.emplace_back("Super");
    parts.emplace_back(key);
    return parts;
}

std::optional<std::string_view> reserved_shortcut_reason(std::string_view canonical)
{
    for (const auto& [text, reason] : RESERVED) {
        if (text == canonical) return reason;
    }
    return std::nullopt;
}

std::string shortcut_label(std::string_view text)
{
    std::vector<std::string_view> parts = split_on_plus(text);
    // The last part is the key, and split_on_plus guarantees one exists.
    std::string_view key = parts.back();
    parts.pop_back();

    std::string label;
    for (const auto& [name, symbol] : MODIFIER_SYMBOLS) {
        for (std::string_view part : parts) {
            if (part == name) {
                label += symbol;
                break;
            }
        }
    }
    // For example, "KeyA" becomes "A" and "Digit3" becomes "3".
    if (key.starts_with("Key"))
        key.remove_prefix(3);
    else if (key.starts_with("Digit"))
        key.remove_prefix(5);
    for (const auto& [name, symbol] : KEY_SYMBOLS) {
        if (key == name) {
            key = symbol;
            break;
        }
    }
    // A key of two or more scalar values, such as "Space" or "F12", is set off by a space; a
    // one-character key or a symbol follows the modifier symbols directly.
    if (count_scalar_values(key) >= 2) label += ' ';
    label += key;
    return label;
}

} // namespace tovan
