/*
 * Parses canonical shortcut texts into X11 key symbols and modifier masks, and holds passive grabs
 * for them on the root window of the default GDK display. `X11KeyGrabber::create` wires a GDK
 * event filter on the root window to the private `Impl`. `grab` and `ungrab` keep `Impl::grabs` in
 * step with the X server. The filter turns grabbed key events into press and release reports. The
 * `held` state ties each release to the press that came before it.
 */
#include "framework/gtk/x11_keys.h"

#include <array>
#include <map>
#include <optional>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's macros would shadow the framework's names of the same spelling.
#undef Status

namespace tovan {

namespace {

// One entry of the table that maps the non-letter, non-digit, non-function key names of the
// canonical text to X key symbols.
struct NamedKey {
    std::string_view name;
    unsigned long keysym;
};

constexpr std::array NAMED_KEYS{
    NamedKey{"Space", XK_space},
    NamedKey{"Enter", XK_Return},
    NamedKey{"Tab", XK_Tab},
    NamedKey{"Backquote", XK_grave},
    NamedKey{"Minus", XK_minus},
    NamedKey{"Equal", XK_equal},
    NamedKey{"BracketLeft", XK_bracketleft},
    NamedKey{"BracketRight", XK_bracketright},
    NamedKey{"Backslash", XK_backslash},
    NamedKey{"Semicolon", XK_semicolon},
    NamedKey{"Quote", XK_apostrophe},
    NamedKey{"Comma", XK_comma},
    NamedKey{"Period", XK_period},
    NamedKey{"Slash", XK_slash},
    NamedKey{"ArrowUp", XK_Up},
    NamedKey{"ArrowDown", XK_Down},
    NamedKey{"ArrowLeft", XK_Left},
    NamedKey{"ArrowRight", XK_Right},
    NamedKey{"Home", XK_Home},
    NamedKey{"End", XK_End},
    NamedKey{"PageUp", XK_Page_Up},
    NamedKey{"PageDown", XK_Page_Down},
    NamedKey{"Insert", XK_Insert},
    NamedKey{"Delete", XK_Delete},
};

struct ModifierName {
    std::string_view name;
    unsigned int mask;
};

// Canonical order; a text must name them in this order, each at most once.
constexpr std::array MODIFIERS{
    ModifierName{"Ctrl", ControlMask},
    ModifierName{"Alt", Mod1Mask},
    ModifierName{"Shift", ShiftMask},
    ModifierName{"Super", Mod4Mask},
};

// Tries the named table first, then the patterned names. "KeyC" gives XK_a + 2, the lowercase
// symbol. "Digit7" gives XK_0 + 7. "F12" gives XK_F1 + 11. Any other text gives none.
std::optional<unsigned long> keysym_for(std::string_view key)
{
    for (const NamedKey& named : NAMED_KEYS) {
        if (named.name == key) return named.keysym;
    }
    if (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z')
        return XK_a + static_cast<unsigned long>(key[3] - 'A');
    if (key.size() == 6 && key.starts_with("Digit") && key[5] >= '0' && key[5] <= '9')
        return XK_0 + static_cast<unsigned long>(key[5] - '0');
    // Accepts only one or two digits after "F". A leading zero is rejected, so "F05" fails.
    // Numbers outside 1..24, such as "F25", fall through to none.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key[1] != '0') {
        unsigned number = 0;
        for (char c : key.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (number >= 1 && number <= 24) return XK_F1 + (number - 1);
    }
    return std::nullopt;
}

} // namespace

// Splits on "+". Every word before the last must be a modifier. `next_modifier` only moves
// forward, which enforces the canonical order and uses each modifier at most once. For
// "Ctrl+Shift+KeyA", Ctrl matches at 0 and Shift at 2, leaving "KeyA". For "Shift+Ctrl+KeyA", the
// search for Ctrl starts past Shift and fails. A text with no "+" is a bare key with modifiers 0.
Result<X11Combo> parse_x11_combo(std::string_view shortcut)
{
    X11Combo combo;
    std::size_t next_modifier = 0;
    std::string_view rest = shortcut;
    for (std::size_t plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
        std::string_view word = rest.substr(0, plus);
        while (next_modifier < MODIFIERS.size() && MODIFIERS[next_modifier].name != word) ++next_modifier;
        if (next_modifier == MODIFIERS.size())
            return fail("The shortcut " + std::string(shortcut) + " is not in canonical form.");
        combo.modifiers |= MODIFIERS[next_modifier++].mask;
        rest = rest.substr(plus + 1);
    }
    std::optional<unsigned long> keysym = keysym_for(rest);
    if (!keysym) return fail("The shortcut " + std::string(shortcut) + " names no key this system knows.");
    combo.keysym = *keysym;
    return combo;
}

// Shared by the filter callback and the grabber's methods. Its address is the filter's user data,
// so it must outlive the filter registration.
struct X11KeyGrabber::Impl {
    struct Grab {
        KeyCode keycode = 0;
        unsigned int modifiers = 0;
    };

    GdkDisplay* gdk_display = nullptr;
    Display* display = nullptr;
    GdkWindow* root = nullptr;
    Window root_xid = 0;
    // Used as the Num Lock mask unless `create` finds the modifier the keyboard actually binds Num
    // Lock to.
    unsigned int num_lock = Mod2Mask;
    Handler handler;
    // Keyed by the shortcut text. The transparent comparator lets the `string_view` lookups in
    // grab, ungrab and is_grabbed run without building a string.
    std::map<std::string, Grab, std::less<>> grabs;
    // The shortcut whose key is down, so repeats are dropped and the release finds its name.
    std::optional<std::string> held;
    KeyCode held_keycode = 0;

    // The four lock states a grab must cover: no lock, Caps Lock, Num Lock, and both.
    std::array<unsigned int, 4> lock_variants() const
    {
        return {0u, static_cast<unsigned int>(LockMask), num_lock, LockMask | num_lock};
    }

    // Grabs every lock variant; answers the X error code (0 when all succeeded).
    int grab_all(const Grab& grab)
    {
        // X reports grab failures asynchronously. XSync waits for them to arrive inside the trap,
        // so the pop can return their code.
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned int locks : lock_variants())
            XGrabKey(display, grab.keycode, grab.modifiers | locks, root_xid, False, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        return gdk_x11_display_error_trap_pop(gdk_display);
    }

    void ungrab_all(const Grab& grab)
    {
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned int locks : lock_variants()) XUngrabKey(display, grab.keycode, grab.modifiers | locks, root_xid);
        XSync(display, False);
        // Errors while ungrabbing are ignored. This also covers variants that were never grabbed,
        // which happens when `grab` cleans up after a partial failure.
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }

    const std::string* match(KeyCode keycode, unsigned int state) const
    {
        // Lock and pointer-button bits are masked away. The comparison is exact, so a Ctrl+Shift
        // press does not match a Ctrl-only grab.
        unsigned int relevant = state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask);
        for (const auto& [name, grab] : grabs) {
            if (grab.keycode == keycode && grab.modifiers == relevant) return &name;
        }
        return nullptr;
    }

    GdkFilterReturn on_event(const XEvent& event)
    {
        if (event.type == KeyPress) {
            const std::string* name = match(static_cast<KeyCode>(event.xkey.keycode), event.xkey.state);
            // Keys that are not ours continue to other handlers.
            if (!name) return GDK_FILTER_CONTINUE;
            // A press while a shortcut is held is swallowed but not reported. This covers
            // auto-repeat and also a second grabbed shortcut.
            if (!held) {
                held = *name;
                held_keycode = static_cast<KeyCode>(event.xkey.keycode);
                report(*name, KeyTransition::Pressed);
            }
            return GDK_FILTER_REMOVE;
        }
        // A release may come with other modifiers than the press (Ctrl let go first), so it is
        // matched by the key alone.
        if (event.type == KeyRelease && held && event.xkey.keycode == held_keycode) {
            // `held` is cleared before the handler runs, so whatever the handler does sees no key
            // down.
            std::string name = std::move(*held);
            held.reset();
            report(name, KeyTransition::Released);
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    void report(const std::string& name, KeyTransition transition)
    {
        // The handler may ungrab or drop this object; it gets its own copies.
        Handler call = handler;
        call(name, transition);
    }

    // The static trampoline GDK calls with the `Impl` pointer registered in `create`.
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data)
    {
        return static_cast<Impl*>(data)->on_event(*static_cast<XEvent*>(xevent));
    }
};

X11KeyGrabber::X11KeyGrabber(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// The constructor is private, so this is the only way to build a grabber. It fails before touching
// X when the default display is missing or is not X11.
Result<std::unique_ptr<X11KeyGrabber>> X11KeyGrabber::create(Handler handler)
{
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return fail("Global shortcuts need an X11 display.");
    auto impl = std::make_unique<Impl>();
    impl->gdk_display = gdk_display;
    impl->display = GDK_DISPLAY_XDISPLAY(gdk_display);
    impl->root = gdk_get_default_root_window();
    impl->root_xid = GDK_WINDOW_XID(impl->root);
    impl->handler = std::move(handler);
    // XkbKeysymToModifiers gives 0 when no modifier carries Num Lock. In that case the Mod2Mask
    // default stays.
    if (unsigned int mask = XkbKeysymToModifiers(impl->display, XK_Num_Lock)) impl->num_lock = mask;
    Bool supported = False;
    // Without detectable auto-repeat, a held key would send release/press pairs, and each pair
    // would be reported. The `supported` answer is not checked.
    XkbSetDetectableAutoRepeat(impl->display, True, &supported);
    gdk_window_add_filter(impl->root, &Impl::filter, impl.get());
    return std::unique_ptr<X11KeyGrabber>(new X11KeyGrabber(std::move(impl)));
}

X11KeyGrabber::~X11KeyGrabber()
{
    // The filter is removed before the grabs are released, so no event reaches `Impl` while it is
    // being torn down.
    gdk_window_remove_filter(m_impl->root, &Impl::filter, m_impl.get());
    for (const auto& [name, grab] : m_impl->grabs) m_impl->ungrab_all(grab);
}

Status X11KeyGrabber::grab(std::string_view shortcut)
{
    Result<X11Combo> combo = parse_x11_combo(shortcut);
    if (!combo) return fail(combo.error());
    // Checked after parsing, so an unparsable text reports the parse error even when a same-named
    // grab exists.
    if (m_impl->grabs.contains(shortcut))
        return fail("The shortcut " + std::string(shortcut) + " is already registered.");
    KeyCode keycode = XKeysymToKeycode(m_impl->display, combo->keysym);
    if (keycode == 0) return fail("The keyboard has no key for the shortcut " + std::string(shortcut) + ".");
    Impl::Grab grab{keycode, combo->modifiers};
    int error = m_impl->grab_all(grab);
    if (error != 0) {
        // Releases any lock variants that did succeed, so a failed grab leaves nothing held.
        m_impl->ungrab_all(grab);
        if (error == BadAccess)
            return fail("The shortcut " + std::string(shortcut) + " is already used by another application.");
        return fail("The shortcut " + std::string(shortcut) + " could not be grabbed (X error " +
                    std::to_string(error) + ").");
    }
    m_impl->grabs.emplace(std::string(shortcut), grab);
    return {};
}

Status X11KeyGrabber::ungrab(std::string_view shortcut)
{
    auto found = m_impl->grabs.find(shortcut);
    if (found == m_impl->grabs.end()) return fail("The shortcut " + std::string(shortcut) + " is not registered.");
    m_impl->ungrab_all(found->second);
    // Dropping `held` means a later release of this key is not reported for a shortcut that no
    // longer exists.
    if (m_impl->held == found->first) m_impl->held.reset();
    m_impl->grabs.erase(found);
    return {};
}

bool X11KeyGrabber::is_grabbed(std::string_view shortcut) const { return m_impl->grabs.contains(shortcut); }

} // namespace tovan
