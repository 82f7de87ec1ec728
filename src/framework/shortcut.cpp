/*
 * Parses and prints global-shortcut texts in their canonical form. Parsing is strict and
 * case-sensitive: each part before the last '+' must be one of the four modifier names, the part
 * after it must be a known key name, and at least one modifier must be held. Printing walks
 * modifier_names in its fixed order, so text() gives the canonical form whatever order the parsed
 * text used.
 */
#include "framework/shortcut.h"

#include <array>
#include <optional>
#include <utility>

namespace tovan {

namespace {

// In canonical order.
constexpr std::array<std::pair<std::string_view, Modifier>, 4> modifier_names = {{
    {"Ctrl", Modifier::Control},
    {"Alt", Modifier::Alt},
    {"Shift", Modifier::Shift},
    {"Super", Modifier::Super},
}};

constexpr std::array<std::string_view, 24> named_keys = {
    "Space",     "Enter",      "Tab",   "Backquote", "Minus",  "Equal",    "BracketLeft", "BracketRight",
    "Backslash", "Semicolon",  "Quote", "Comma",     "Period", "Slash",    "ArrowUp",     "ArrowDown",
    "ArrowLeft", "ArrowRight", "Home",  "End",       "PageUp", "PageDown", "Insert",      "Delete"};

bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_function_key(std::string_view key)
{
    // The length cap and the leading-zero test reject "F", "F01" and "F100", and "F25" passes them
    // but fails the range check.
    if (key.size() < 2 || key.size() > 3 || key[0] != 'F' || key[1] == '0') return false;
    int number = 0;
    for (char c : key.substr(1)) {
        if (!is_digit(c)) return false;
        number = number * 10 + (c - '0');
    }
    return number >= 1 && number <= 24;
}

bool is_key_name(std::string_view key)
{
    // Letters and digits take the "KeyA" and "Digit3" forms; a bare "A" or "3" is not a key here.
    if (key.size() == 4 && key.starts_with("Key") && is_upper_letter(key[3])) return true;
    if (key.size() == 6 && key.starts_with("Digit") && is_digit(key[5])) return true;
    if (is_function_key(key)) return true;
    for (std::string_view name : named_keys) {
        if (name == key) return true;
    }
    return false;
}

std::optional<Modifier> modifier_named(std::string_view name)
{
    for (const auto& [text, modifier] : modifier_names) {
        if (text == name) return modifier;
    }
    return std::nullopt;
}

} // namespace

std::string Shortcut::text() const
{
    std::string out;
    for (const auto& [name, modifier] : modifier_names) {
        if (has_modifier(modifiers, modifier)) {
            out += name;
            out += '+';
        }
    }
    // E.g. a shortcut parsed from "Shift+Ctrl+KeyZ" prints as "Ctrl+Shift+KeyZ".
    return out + key;
}

Result<Shortcut> parse_shortcut(std::string_view text)
{
    const std::string quoted = "\"" + std::string(text) + "\"";
    Shortcut shortcut;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        if (plus == std::string_view::npos) break;
        std::optional<Modifier> modifier = modifier_named(text.substr(start, plus - start));
        if (!modifier) return fail("The shortcut " + quoted + " has an unknown modifier.");
        if (has_modifier(shortcut.modifiers, *modifier))
            return fail("The shortcut " + quoted + " names a modifier twice.");
        shortcut.modifiers = shortcut.modifiers | *modifier;
        start = plus + 1;
    }
    // The key is whatever follows the last '+'. "KeyA" alone passes the key check and then fails
    // for holding no modifier, while "Ctrl+" fails on its empty key.
    std::string_view key = text.substr(start);
    if (!is_key_name(key)) return fail("The shortcut " + quoted + " has no key that a shortcut can use.");
    if (shortcut.modifiers == 0) return fail("The shortcut " + quoted + " holds no modifier.");
    shortcut.key = std::string(key);
    return shortcut;
}

} // namespace tovan
