#pragma once

// The desktop's light or dark preference as current desktops publish it: the settings portal's
// "color-scheme" of "org.freedesktop.appearance", which GTK 3 does not read itself. Internal to
// src/framework/gtk.

#include <functional>
#include <memory>
#include <optional>

typedef struct _GVariant GVariant;

namespace tovan {

enum class ColorScheme { NoPreference, PreferDark, PreferLight };

// The scheme a portal value names (an unsigned 32-bit number, possibly inside variants);
// nothing for a value of another type. Unknown numbers mean no preference.
std::optional<ColorScheme> color_scheme_from_portal(GVariant* value);

// Reads the setting once the session bus is reached and again whenever the portal says it
// changed; `on_scheme` runs on the main loop with each value read. Every call to the portal is
// bounded; when no portal answers, `on_scheme` is never called. Nothing runs after the watcher
// goes.
class DesktopColorSchemeWatch {
public:
    using Listener = std::function<void(ColorScheme)>;
    static std::unique_ptr<DesktopColorSchemeWatch> start(Listener on_scheme);
    ~DesktopColorSchemeWatch();
    DesktopColorSchemeWatch(const DesktopColorSchemeWatch&) = delete;
    DesktopColorSchemeWatch& operator=(const DesktopColorSchemeWatch&) = delete;

    struct Connection;

private:
    explicit DesktopColorSchemeWatch(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> m_connection;
};

} // namespace tovan
