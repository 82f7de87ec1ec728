#pragma once

// The fake backend: a deterministic, in-memory window system for tests.
//
// A test builds an application on it, starts the application (App::start) and drives the main
// loop with pump(); it sets the monitors, the cursor and the windows' visibility and focus,
// fires window, page-load, menu, tray and key events, calls commands as a given window at a
// given URL, and reads back what the application did: the windows built with their settings,
// the scripts evaluated and the navigations per web view in order, the window requests, the
// notifications shown, the shortcuts registered. Window requests can be told to fail.
//
// The fake fires events only when the test says so: a request such as show() changes the
// window's state and is recorded, but no focus or resize event follows by itself.
//
// Every function belongs to the main thread (the thread that builds the application), except
// wake(), which the framework calls from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.h"

namespace tovan {

enum class WindowRequestKind {
    Show,
    Hide,
    Unminimize,
    SetFocus,
    IsVisible,
    IsMinimized,
    IsFocused,
    CurrentMonitor,
    OuterSize,
    InnerSize,
    SetSize,
    SetPosition,
    ScaleFactor,
    Theme,
    SetTheme,
    SetBadgeCount,
    Url,
    Navigate,
    Eval,
};

struct FakeNavigation {
    std::string url;
    bool allowed = false;
};

// What the fake knows of one window. Records stay after the window is destroyed.
struct FakeWindow {
    // What the window was built with; `spec.opener` is set for windows built for a page.
    WindowSpec spec;
    std::string opener_label;
    bool destroyed = false;

    std::string url;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    PhysicalPosition position;
    PhysicalSize outer_size;
    // What the window manager's frame adds to the content's size.
    PhysicalSize frame;
    std::optional<Theme> theme;
    std::optional<int64_t> badge_count;

    // In the order they happened.
    std::vector<WindowRequestKind> requests;
    std::vector<std::string> scripts;
    std::vector<FakeNavigation> navigations;
};

struct FakeTray {
    std::string id;
    std::optional<RgbaImage> icon;
    bool icon_is_template = false;
    std::string tooltip;
    std::optional<std::string> title;
    std::optional<Menu> menu;
    bool menu_on_left_click = true;
    std::optional<Rect> rect;
};

class FakeBackend final : public Backend {
public:
    FakeBackend();
    ~FakeBackend() override;

    // --- The main loop.
    // Runs queued main-thread work until none is left.
    void pump();
    // Pumps until `done` answers true or `timeout` has passed (then false). Other threads may
    // be posting meanwhile; between rounds it waits briefly for their work.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    bool quit_requested() const { return m_quit; }
    bool restart_requested() const { return m_restarted; }

    // --- The screen. The first monitor is the primary one.
    void set_monitors(std::vector<Monitor> monitors);
    // The frame a window manager puts around the decorated windows built from now on (the
    // width of its left and right sides, the height of its top and bottom); none at first.
    void set_window_frame(PhysicalSize frame) { m_window_frame = frame; }
    void set_cursor_position(PhysicalPoint position);

    // --- Windows, as the test sees them.
    bool has_window(const std::string& label) const; // built and not destroyed
    const FakeWindow& window(const std::string& label) const;
    // Every window ever built, in the order they were built.
    std::vector<std::string> window_labels() const;

    // State changes that fire the matching window event.
    void set_focused(const std::string& label, bool focused);
    void resize(const std::string& label, PhysicalSize size);
    // A minimise or restore, reported like the window system does: as a resize.
    void set_minimized(const std::string& label, bool minimized);
    // The user's close button.
    void request_close(const std::string& label);
    // The engine process behind the window's web view ends (a crash, the system killing it).
    void web_process_ends(const std::string& label, WebProcessEnd end = WebProcessEnd::Crashed);
    // State changes without an event.
    void set_visible(const std::string& label, bool visible);

    // The page: a load of its current URL, a navigation it starts (answers whether it was
    // allowed), and a request for a new window (answers the new window's label, or none).
    void load_page(const std::string& label, PageLoadPhase phase);
    bool page_navigates(const std::string& label, const std::string& url,
                        NavigationSource source = NavigationSource::Page);
    std::optional<std::string> page_opens_window(const std::string& label, const std::string& url,
                                                 std::optional<LogicalSize> size = std::nullopt,
                                                 std::optional<LogicalPosition> position = std::nullopt);

    // A web view asks for a built-in page on the asset origin (`path` starts with "/").
    Result<ServedAsset> request_asset(const std::string& path);

    // --- Commands. A page of window `label` showing `page_url` calls a command; the reply
    // arrives on a later pump when the command answers from another thread.
    size_t invoke_command(const std::string& label, const std::string& page_url, std::string name, CommandArgs args);
    std::optional<PageReply> command_reply(size_t call) const;
    // invoke_command, then pump until the reply arrives; fails after `timeout`.
    Result<PageReply> call_command(const std::string& label, const std::string& page_url, std::string name,
                                   CommandArgs args, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // --- Menus, menu-bar items, keys, the launcher.
    const std::optional<Menu>& app_menu() const { return m_app_menu; }
    void choose_menu_item(const std::string& item_id);
    // The user chose the predefined Quit of a menu.
    void choose_quit();
    bool has_tray(const std::string& id) const;
    const FakeTray& tray(const std::string& id) const;
    void set_tray_rect(const std::string& id, std::optional<Rect> rect);
    void choose_tray_menu_item(const std::string& tray_id, const std::string& item_id);
    void tray_icon_event(TrayIconEvent event);
    // Delivered only for a registered shortcut, like the system does; answers whether it was.
    // Shortcuts are named by the text they were registered with.
    bool press_shortcut(const std::string& canonical_text, ShortcutState state);
    const std::vector<std::string>& registered_shortcuts() const { return m_shortcuts; }
    // The description the last registration of a shortcut gave; "" when there was none.
    std::string shortcut_description(const std::string& canonical_text) const;
    // The desktop binds another key to a registered shortcut, as a desktop's own settings may;
    // answers whether the shortcut was registered.
    bool rebind_shortcut(const std::string& canonical_text, ShortcutBinding binding);
    // While on, registrations are answered only by answer_deferred_shortcuts, as a desktop that
    // asks the user first would answer them.
    void defer_shortcut_answers(bool on) { m_defer_shortcut_answers = on; }
    // Answers the deferred registrations as they would have been answered at once; answers how
    // many there were.
    std::size_t answer_deferred_shortcuts();
    void reopen();

    const std::vector<Notification>& notifications() const { return m_notifications; }

    // --- Failures. A failing request keeps failing until it is told to succeed again.
    void fail_request(const std::string& label, WindowRequestKind kind, std::string error);
    void succeed_request(const std::string& label, WindowRequestKind kind);
    void fail_window_creation(const std::string& label, std::string error);
    void fail_app_menu(std::string error);
    void fail_tray_creation(std::string error);
    void fail_notifications(std::optional<std::string> error);
    // Another program holds the key (or `error.kind` says otherwise).
    void fail_shortcut(const std::string& canonical_text, std::string error);
    void fail_shortcut(const std::string& canonical_text, ShortcutError error);
    // Monitor and cursor queries of the whole screen; none lets them succeed again.
    void fail_screen_queries(std::optional<std::string> error);

    // --- Backend.
    void attach(BackendHost& host) override;
    void wake() override;
    void run_loop() override;
    void quit() override;
    void restart_process() override;
    Result<std::unique_ptr<BackendWindow>> create_window(const WindowSpec& spec) override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
    Result<std::vector<Monitor>> available_monitors() override;
    Result<PhysicalPoint> cursor_position() override;
    Status set_app_menu(const Menu& menu) override;
    Result<std::unique_ptr<BackendTray>> create_tray(const TrayIconConfig& config) override;
    Status show_notification(const Notification& notification) override;
    void register_shortcut(const Shortcut& shortcut, const std::string& description, ShortcutAnswer answer) override;
    Status unregister_shortcut(const Shortcut& shortcut) override;

private:
    class WindowObject;
    class TrayObject;
    friend class WindowObject;
    friend class TrayObject;

    FakeWindow& state(const std::string& label);
    BackendHost& host();
    void assert_main_thread() const;
    Status request(const std::string& label, WindowRequestKind kind);
    bool navigate_page(const std::string& label, const std::string& url, NavigationSource source);
    std::optional<Monitor> monitor_containing(double x, double y) const;

    BackendHost* m_host = nullptr;
    std::thread::id m_main_thread;

    mutable std::mutex m_wake_mutex;
    std::condition_variable m_wake_signal;
    bool m_woken = false;
    bool m_quit = false;
    bool m_restarted = false;

    std::vector<Monitor> m_monitors;
    PhysicalSize m_window_frame;
    PhysicalPoint m_cursor;
    std::map<std::string, FakeWindow> m_windows;
    std::vector<std::string> m_window_order;
    std::map<std::string, FakeTray> m_trays;
    std::optional<Menu> m_app_menu;
    std::vector<std::string> m_shortcuts;
    std::vector<Notification> m_notifications;
    std::vector<std::optional<PageReply>> m_replies;

    std::map<std::pair<std::string, WindowRequestKind>, std::string> m_request_failures;
    std::map<std::string, std::string> m_creation_failures;
    std::optional<std::string> m_menu_failure;
    std::optional<std::string> m_tray_failure;
    std::optional<std::string> m_notification_failure;
    std::map<std::string, ShortcutError> m_shortcut_failures;
    std::map<std::string, std::string> m_shortcut_descriptions;
    bool m_defer_shortcut_answers = false;
    std::vector<std::pair<Shortcut, ShortcutAnswer>> m_deferred_shortcuts;
    std::optional<std::string> m_screen_failure;
};

} // namespace tovan
