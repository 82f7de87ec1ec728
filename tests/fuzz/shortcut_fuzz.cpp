// The five readers of key-combination texts on any bytes: the global-shortcut grammar
// (`parse_shortcut`), the X11 combination reader (`parse_x11_combo`), the panel shortcut as
// people type it (`parse_panel_shortcut`), the words a desktop portal describes a bound key with
// (`shortcut_from_trigger`) and menu accelerators (`parse_accelerator`).
//
// A shortcut that parses prints a canonical text that parses to the same shortcut, that the X11
// reader takes with the same modifiers and key, and that the panel reader takes back unchanged
// (or refuses as kept by the system). The X11 reader takes only canonical texts; with a modifier
// held the shortcut grammar takes them too. A panel shortcut is canonical, holds Ctrl, Alt or
// Super, is not kept by the system and reads back as itself. An accelerator written back from
// its modifiers and key, in any letter case, reads as the same accelerator. A portal's words
// that read give a shortcut with a modifier whose canonical text reads back as itself, and every
// shortcut reads back from the trigger the portal is sent. Every refusal is one of its reader's
// sentences.

#include "framework/gtk/portal_shortcuts.h"
#include "framework/gtk/x11_keys.h"
#include "framework/menu.h"
#include "framework/shortcut.h"
#include "shortcuts/shortcut_grammar.h"
#include "base/text.h"
#include "tests/fuzz/fuzz_check.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace {

using tovan::Modifier;
using tovan::Shortcut;
using tovan::fuzz::printable;

struct ModifierName {
    std::string_view name;
    Modifier modifier;
    unsigned int x11_mask;
};

constexpr std::array<ModifierName, 4> modifiers = {{
    {"Ctrl", Modifier::Control, ControlMask},
    {"Alt", Modifier::Alt, Mod1Mask},
    {"Shift", Modifier::Shift, ShiftMask},
    {"Super", Modifier::Super, Mod4Mask},
}};

// The key symbol the X11 reader must give for a key name of the shortcut grammar.
unsigned long keysym_of(std::string_view key)
{
    static const std::map<std::string_view, unsigned long, std::less<>> named = {
        {"Space", XK_space},
        {"Enter", XK_Return},
        {"Tab", XK_Tab},
        {"Backquote", XK_grave},
        {"Minus", XK_minus},
        {"Equal", XK_equal},
        {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright},
        {"Backslash", XK_backslash},
        {"Semicolon", XK_semicolon},
        {"Quote", XK_apostrophe},
        {"Comma", XK_comma},
        {"Period", XK_period},
        {"Slash", XK_slash},
        {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down},
        {"ArrowLeft", XK_Left},
        {"ArrowRight", XK_Right},
        {"Home", XK_Home},
        {"End", XK_End},
        {"PageUp", XK_Page_Up},
        {"PageDown", XK_Page_Down},
        {"Insert", XK_Insert},
        {"Delete", XK_Delete},
    };
    if (auto found = named.find(key); found != named.end()) return found->second;
    if (key.starts_with("Key")) return XK_a + static_cast<unsigned long>(key[3] - 'A');
    if (key.starts_with("Digit")) return XK_0 + static_cast<unsigned long>(key[5] - '0');
    return XK_F1 + static_cast<unsigned long>(std::stoi(std::string(key.substr(1))) - 1);
}

unsigned int x11_mask_of(unsigned modifier_set)
{
    unsigned int mask = 0;
    for (const ModifierName& name : modifiers) {
        if (tovan::has_modifier(modifier_set, name.modifier)) mask |= name.x11_mask;
    }
    return mask;
}

// Every key name the shortcut grammar knows; each must read.
const std::vector<std::string>& all_keys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> found;
        std::vector<std::string> candidates = {
            "Space",     "Enter",      "Tab",   "Backquote", "Minus",  "Equal",    "BracketLeft", "BracketRight",
            "Backslash", "Semicolon",  "Quote", "Comma",     "Period", "Slash",    "ArrowUp",     "ArrowDown",
            "ArrowLeft", "ArrowRight", "Home",  "End",       "PageUp", "PageDown", "Insert",      "Delete"};
        for (char c = 'A'; c <= 'Z'; ++c) candidates.push_back(std::string("Key") + c);
        for (char c = '0'; c <= '9'; ++c) candidates.push_back(std::string("Digit") + c);
        for (int n = 1; n <= 24; ++n) candidates.push_back("F" + std::to_string(n));
        for (const std::string& key : candidates) {
            auto parsed = tovan::parse_shortcut("Ctrl+" + key);
            FUZZ_CHECK(parsed.ok(), "key " + key + " refused: " + (parsed ? "" : parsed.error()));
            found.push_back(key);
        }
        return found;
    }();
    return keys;
}

// The panel reader's refusal for each canonical text that the system keeps, built from the
// grammar's own table and labels.
const std::map<std::string, std::string>& reserved_refusals()
{
    static const std::map<std::string, std::string> refusals = [] {
        std::map<std::string, std::string> found;
        for (unsigned set = 1; set < 16; ++set) {
            for (const std::string& key : all_keys()) {
                std::string canonical = Shortcut{set, key}.text();
                if (auto reason = tovan::reserved_shortcut_reason(canonical)) {
                    found[canonical] = tovan::shortcut_label(canonical) + " is kept by the system for " +
                                       std::string(*reason) + ". Pick another.";
                }
            }
        }
        FUZZ_CHECK(!found.empty(), "no shortcut is kept by the system");
        return found;
    }();
    return refusals;
}

bool is_known_panel_refusal(const std::string& message)
{
    if (tovan::fuzz::is_one_of(message,
                               {
                                   "That isn't a shortcut Tovan can use. Press a key with Ctrl, Alt or the system key.",
                                   "Tovan can't use that key for a shortcut. Try a letter, a number, Space or F1-F24.",
                                   "Hold Ctrl, Alt or the Command key with it, so it doesn't get in the way of typing.",
                               }))
        return true;
    for (const auto& [canonical, refusal] : reserved_refusals()) {
        if (refusal == message) return true;
    }
    return false;
}

std::string describe(const Shortcut& shortcut)
{
    return "{modifiers " + std::to_string(shortcut.modifiers) + ", key " + printable(shortcut.key) + "}";
}

// The X11 reader on a canonical text with at least one modifier.
void check_x11_of(const Shortcut& shortcut, const tovan::fuzz::Context& context)
{
    auto combo = tovan::parse_x11_combo(shortcut.text());
    FUZZ_CHECK(combo.ok(), context() + " but the X11 reader refuses it: " + combo.error());
    FUZZ_CHECK(combo->modifiers == x11_mask_of(shortcut.modifiers),
               context() + " but the X11 mask is " + std::to_string(combo->modifiers));
    FUZZ_CHECK(combo->keysym == keysym_of(shortcut.key),
               context() + " but the X11 key symbol is " + std::to_string(combo->keysym));
}

// What the panel reader must say of a text whose canonical form is `canonical`: that text, or
// that the system keeps it.
void check_panel_reads_as(std::string_view text, const std::string& canonical, const tovan::fuzz::Context& context)
{
    auto panel = tovan::parse_panel_shortcut(text);
    auto said = [&] {
        return context() + " but the panel reader says " +
               printable(panel ? panel->value_or("nothing") : panel.error()) + " of " + printable(text);
    };
    auto reserved = reserved_refusals().find(canonical);
    if (reserved != reserved_refusals().end()) {
        FUZZ_CHECK(!panel.ok() && panel.error() == reserved->second, said());
        return;
    }
    FUZZ_CHECK(panel.ok() && *panel == canonical, said());
}

void check_shortcut(std::string_view text)
{
    auto shortcut = tovan::parse_shortcut(text);
    if (!shortcut) {
        std::string quoted = "The shortcut \"" + std::string(text) + "\" ";
        FUZZ_CHECK(
            tovan::fuzz::is_one_of(shortcut.error(),
                                   {quoted + "has an unknown modifier.", quoted + "names a modifier twice.",
                                    quoted + "has no key that a shortcut can use.", quoted + "holds no modifier."}),
            "shortcut " + printable(text) + " refused with " + printable(shortcut.error()));
        return;
    }
    std::string canonical = shortcut->text();
    auto context = [&] { return "shortcut " + printable(text) + " read as " + describe(*shortcut); };
    FUZZ_CHECK(shortcut->modifiers != 0 && shortcut->modifiers < 16, context());
    auto again = tovan::parse_shortcut(canonical);
    FUZZ_CHECK(again.ok(), context() + " printed as " + printable(canonical) + ", which is refused");
    FUZZ_CHECK(*again == *shortcut,
               context() + " printed as " + printable(canonical) + ", read as " + describe(*again));
    FUZZ_CHECK(again->text() == canonical, context());
    check_x11_of(*shortcut, context);
    std::string trigger = tovan::portal_trigger(*shortcut);
    auto from_trigger = tovan::shortcut_from_trigger(trigger);
    FUZZ_CHECK(from_trigger && *from_trigger == *shortcut,
               context() + " but its portal trigger " + printable(trigger) + " does not read back");

    bool holds_non_shift = (shortcut->modifiers & ~static_cast<unsigned>(Modifier::Shift)) != 0;
    if (holds_non_shift) {
        // The panel reader is the shortcut grammar with more words and any letter case.
        check_panel_reads_as(canonical, canonical, context);
        check_panel_reads_as(text, canonical, context);
    }
}

void check_x11(std::string_view text)
{
    auto combo = tovan::parse_x11_combo(text);
    if (!combo) {
        std::string prefix = "The shortcut " + std::string(text) + " ";
        FUZZ_CHECK(tovan::fuzz::is_one_of(combo.error(), {prefix + "is not in canonical form.",
                                                          prefix + "names no key this system knows."}),
                   "X11 combination " + printable(text) + " refused with " + printable(combo.error()));
        return;
    }
    auto context = [&] {
        return "X11 combination " + printable(text) + " read as mask " + std::to_string(combo->modifiers) + ", key " +
               std::to_string(combo->keysym);
    };
    // Without a modifier the text is a key name alone; with one the shortcut grammar reads it.
    if (combo->modifiers == 0) {
        auto with_ctrl = tovan::parse_shortcut("Ctrl+" + std::string(text));
        FUZZ_CHECK(with_ctrl.ok() && with_ctrl->key == text, context());
        FUZZ_CHECK(combo->keysym == keysym_of(text), context());
        return;
    }
    auto shortcut = tovan::parse_shortcut(text);
    FUZZ_CHECK(shortcut.ok(), context() + " but the shortcut grammar refuses it: " + shortcut.error());
    FUZZ_CHECK(shortcut->text() == text, context() + " but it is not canonical: " + printable(shortcut->text()));
    FUZZ_CHECK(combo->modifiers == x11_mask_of(shortcut->modifiers), context());
    FUZZ_CHECK(combo->keysym == keysym_of(shortcut->key), context());
}

void check_panel(std::string_view text)
{
    auto panel = tovan::parse_panel_shortcut(text);
    if (!panel) {
        FUZZ_CHECK(is_known_panel_refusal(panel.error()),
                   "panel shortcut " + printable(text) + " refused with " + printable(panel.error()));
        return;
    }
    auto context = [&] {
        return "panel shortcut " + printable(text) + " read as " + printable(panel->value_or("nothing"));
    };
    if (!*panel) {
        std::string_view trimmed = tovan::trim_white_space(text);
        std::string lowered;
        for (char c : trimmed) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        FUZZ_CHECK(lowered.empty() || lowered == "off", context());
        return;
    }
    const std::string& canonical = **panel;
    auto shortcut = tovan::parse_shortcut(canonical);
    FUZZ_CHECK(shortcut.ok(), context() + " which the shortcut grammar refuses: " + shortcut.error());
    FUZZ_CHECK(shortcut->text() == canonical, context() + " which is not canonical");
    FUZZ_CHECK((shortcut->modifiers & ~static_cast<unsigned>(Modifier::Shift)) != 0, context());
    FUZZ_CHECK(!tovan::reserved_shortcut_reason(canonical), context() + " which the system keeps");
    check_panel_reads_as(canonical, canonical, context);
    // Any text may be shown as a label; a canonical one always gives one.
    FUZZ_CHECK(!tovan::shortcut_label(canonical).empty(), context());
}

void check_trigger(std::string_view text)
{
    auto shortcut = tovan::shortcut_from_trigger(text);
    if (!shortcut) return;
    auto context = [&] { return "portal trigger " + printable(text) + " read as " + describe(*shortcut); };
    FUZZ_CHECK(shortcut->modifiers != 0 && shortcut->modifiers < 16, context());
    auto again = tovan::parse_shortcut(shortcut->text());
    FUZZ_CHECK(again.ok() && *again == *shortcut,
               context() + " whose text " + printable(shortcut->text()) + " does not read back");
}

std::string written(const tovan::Accelerator& accelerator)
{
    std::string text;
    for (const ModifierName& name : modifiers) {
        if (tovan::has_modifier(accelerator.modifiers, name.modifier)) text += std::string(name.name) + "+";
    }
    return text + accelerator.key;
}

bool is_accelerator_key(std::string_view key)
{
    static const std::array<std::string_view, 19> named = {
        "Space",    "Enter", "Tab",  "Escape", "Backspace", "Delete", "Insert", "Home",  "End",   "PageUp",
        "PageDown", "Up",    "Down", "Left",   "Right",     "Plus",   "Minus",  "Comma", "Period"};
    if (key.size() == 1) return (key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9');
    for (std::string_view name : named) {
        if (name == key) return true;
    }
    for (int n = 1; n <= 24; ++n) {
        if (key == "F" + std::to_string(n)) return true;
    }
    return false;
}

void check_accelerator(std::string_view text)
{
    auto accelerator = tovan::parse_accelerator(text);
    if (!accelerator) {
        std::string quoted = "The accelerator \"" + std::string(text) + "\" ";
        FUZZ_CHECK(tovan::fuzz::is_one_of(accelerator.error(),
                                          {quoted + "has an unknown modifier.", quoted + "names a modifier twice.",
                                           quoted + "has no key that a menu can use."}),
                   "accelerator " + printable(text) + " refused with " + printable(accelerator.error()));
        return;
    }
    std::string back = written(*accelerator);
    auto context = [&] {
        return "accelerator " + printable(text) + " read as modifiers " + std::to_string(accelerator->modifiers) +
               ", key " + printable(accelerator->key) + ", written back as " + printable(back);
    };
    FUZZ_CHECK(accelerator->modifiers < 16, context());
    FUZZ_CHECK(is_accelerator_key(accelerator->key), context());
    std::string lowered = back;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& form : {back, lowered, " " + back + " "}) {
        auto again = tovan::parse_accelerator(form);
        FUZZ_CHECK(again.ok(), context() + ": " + printable(form) + " is refused");
        FUZZ_CHECK(*again == *accelerator, context() + ": " + printable(form) + " reads otherwise");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text = tovan::fuzz::as_text(data, size);
    check_shortcut(text);
    check_x11(text);
    check_panel(text);
    check_trigger(text);
    (void)tovan::shortcut_label(text);
    check_accelerator(text);
    return 0;
}
