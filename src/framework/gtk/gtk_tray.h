#pragma once

// The menu-bar item. Internal to src/framework/gtk.
//
// Two ways to show it: ayatana-appindicator, for desktops with a StatusNotifier host, and a GTK
// status icon in an X11 system tray, which also reports clicks with the icon's rectangle (an
// indicator only ever opens its menu). The status icon is taken when the item wants left clicks
// for itself and an X11 tray runs, or when no StatusNotifier host does. With neither host the
// item cannot be shown and creating it fails, so that the application knows nothing will bring
// a hidden window back through it.

#include "framework/gtk/gtk_state.h"

#include <memory>
#include <string>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace tovan {

class GtkTray final : public BackendTray {
public:
    static Result<std::unique_ptr<GtkTray>> create(GtkBackend::State& state, const TrayIconConfig& config);
    ~GtkTray() override;
    GtkTray(const GtkTray&) = delete;
    GtkTray& operator=(const GtkTray&) = delete;

    Status set_icon(const RgbaImage& icon) override;
    Status set_tooltip(const std::string& tooltip) override;
    Status set_title(const std::optional<std::string>& title) override;
    Status set_item_text(const std::string& item_id, const std::string& text) override;
    Status set_item_checked(const std::string& item_id, bool checked) override;
    Result<std::optional<Rect>> rect() override;

    // Which way the item is shown; for tests.
    bool is_status_icon() const { return static_cast<bool>(m_status_icon); }
    GtkWidget* menu() const { return m_menu.get(); }

private:
    GtkTray(GtkBackend::State& state, std::string id);

    void build_menu(const TrayIconConfig& config);
    Status build_indicator(const TrayIconConfig& config);
    void build_status_icon(const TrayIconConfig& config);
    bool button_event(GdkEventButton* event);
    Result<std::string> write_icon_file(const RgbaImage& icon);

    GtkBackend::State& m_state;
    std::string m_id;
    bool m_menu_on_left_click = true;
    GObjectRef<GtkWidget> m_menu;
    GObjectRef<AppIndicator> m_indicator;
    GObjectRef<GtkStatusIcon> m_status_icon;
    // The indicator takes icons by file name; each change gets a new file, which indicator
    // hosts notice.
    std::string m_icon_folder;
    unsigned m_icon_serial = 0;
};

// Whether a StatusNotifier host or an X11 system tray runs; asked with short, bounded calls.
bool status_notifier_host_available();
bool x11_system_tray_available();

} // namespace tovan
