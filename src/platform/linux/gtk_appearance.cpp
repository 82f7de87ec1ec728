/*
 * On each call, reads the default GTK settings and reports the dark-theme preference as a
 * `name=value` text, along with the drawn theme's name, which gets ":dark" added when dark is
 * preferred.
 */
#include <gtk/gtk.h>

#include "platform/linux/linux_platform.h"

namespace tovan {
namespace {

class GtkAppearance final : public Appearance {
public:
    Result<AppAppearance> current() override
    {
        GtkSettings* settings = gtk_settings_get_default();
        // Null when GTK has no default screen, as with no display.
        if (settings == nullptr) return fail("no display");
        gboolean prefer_dark = FALSE;
        g_autofree gchar* theme_name = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name,
                     nullptr);

        AppAppearance appearance;
        appearance.requested =
            prefer_dark ? "gtk-application-prefer-dark-theme=true" : "gtk-application-prefer-dark-theme=false";
        // An empty or missing theme name leaves `drawn` as `AppAppearance` set it.
        if (theme_name != nullptr && *theme_name != '\0') {
            // GTK's own notation for a theme's dark variant, as in GTK_THEME=Adwaita:dark.
            appearance.drawn = std::string(theme_name) + (prefer_dark ? ":dark" : "");
        }
        return appearance;
    }
};

} // namespace

std::shared_ptr<Appearance> make_gtk_appearance() { return std::make_shared<GtkAppearance>(); }

} // namespace tovan
