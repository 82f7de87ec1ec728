#pragma once

// System-wide keys on X11: passive key grabs on the root window that report both presses and
// releases. Holding a key reports one press (detectable auto-repeat turns the repeats into
// presses without releases, and repeated presses are dropped), and the grab covers the
// Caps Lock and Num Lock variants of the combination, so a lit lock key does not hide it.
//
// Shortcut texts are canonical: modifiers in the order Ctrl, Alt, Shift, Super, then one key
// name ("KeyA".."KeyZ", "Digit0".."Digit9", "F1".."F24" or a named key such as "Space"),
// joined by "+".

#include "base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovan {

// A shortcut in X11 terms: a key symbol and the core modifier mask.
struct X11Combo {
    unsigned long keysym = 0;
    unsigned int modifiers = 0;
    bool operator==(const X11Combo&) const = default;
};

// Parses a canonical shortcut text. Pure; needs no display.
Result<X11Combo> parse_x11_combo(std::string_view shortcut);

enum class KeyTransition { Pressed, Released };

// Owns the grabs on the default GDK display. Main thread only (create, grab, ungrab and the
// handler, which runs from the GDK event loop). Dropping the object releases every grab.
class X11KeyGrabber {
public:
    using Handler = std::function<void(const std::string& shortcut, KeyTransition)>;

    // Fails when the default display is not an X11 display.
    static Result<std::unique_ptr<X11KeyGrabber>> create(Handler handler);
    ~X11KeyGrabber();
    X11KeyGrabber(const X11KeyGrabber&) = delete;
    X11KeyGrabber& operator=(const X11KeyGrabber&) = delete;

    // Fails for a text that does not parse, a key the keyboard lacks, a shortcut already
    // grabbed here, or a combination another client holds (then nothing stays grabbed).
    Status grab(std::string_view shortcut);
    // Fails when the shortcut is not grabbed here.
    Status ungrab(std::string_view shortcut);
    bool is_grabbed(std::string_view shortcut) const;

    struct Impl;

private:
    explicit X11KeyGrabber(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace tovan
