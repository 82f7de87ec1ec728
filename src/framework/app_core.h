#pragma once

// The application's core, shared by every AppHandle. Internal to the framework: the rest of the
// program reaches it through AppHandle, Window, TrayIcon and App.
//
// What lives where:
// - Any thread, under m_queue_mutex: the main-thread queue and the loop's state.
// - Any thread, under m_state_mutex: the managed values.
// - Any thread, under m_names_mutex: the labels of the windows and the ids of the menu-bar items
//   (so that lookups need no trip to the main thread) and the registered shortcuts.
// - Main thread only: the backend, the windows and trays it built, and the handlers.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "framework/acl.h"
#include "framework/app.h"
#include "framework/backend.h"
#include "framework/context.h"
#include "framework/paths.h"

namespace tovan {

struct AppHandlers {
    CommandHandler command;
    MenuEventHandler menu_event;
    SetupHook setup;
    PageLoadHandler page_load;
    WindowEventHandler window_event;
    ShortcutHandler shortcut;
    RunEventHandler run_event;
};

struct AppFacilities {
    bool notifications = false;
    bool global_shortcuts = false;
    std::shared_ptr<UpdaterFacility> updater;
};

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
public:
    AppCore(AppContext context, AppHandlers handlers, AppFacilities facilities, std::unique_ptr<Backend> backend,
            TaskRuntime runtime, std::unique_ptr<PermissionAuthority> authority);
    ~AppCore() override;

    AppHandle handle() { return AppHandle(shared_from_this()); }

    // --- Any thread.
    bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }
    bool loop_alive() const;
    bool post(std::function<void()> fn);
    bool manage(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> state(std::type_index type) const;
    bool has_window(std::string_view label) const;
    std::vector<std::string> window_labels() const;
    bool has_tray(std::string_view id) const;
    bool is_shortcut_registered(std::string_view canonical_text) const;

    const AppContext& context() const { return m_context; }
    const AppPaths& paths() const { return m_paths; }
    const AppFacilities& facilities() const { return m_facilities; }
    TaskRuntime& runtime();
    PermissionAuthority& authority() { return *m_authority; }

    // --- Main thread only.
    Status start(RunEventHandler handler);
    void request_exit(int code, bool restart);
    // Ends the loop if it still runs (without the exit event), releases the backend, the
    // windows, the handlers and the managed values, and shuts the task runtime down. The
    // runtime object itself stays until the core goes, so that tasks still running, and
    // handles that outlive the application, may call spawn and get their refusal.
    void shut_down();
    std::optional<int> exit_code() const;
    Backend& backend();
    BackendWindow* find_window(std::string_view label);
    BackendTray* find_tray(std::string_view id);
    Result<Window> build_window(WindowConfig config, NavigationHandler on_navigation, NewWindowHandler on_new_window,
                                std::shared_ptr<const WebViewOpener> opener);
    Status close_window(std::string_view label);
    // Destroys the window at once, without a close request.
    Status discard_window(std::string_view label);
    Status set_app_menu(const Menu& menu);
    Result<TrayIcon> create_tray(TrayIconConfig config);
    // Asks the backend to register `shortcut`; `take` gets the outcome on the main thread, at once
    // or later, and answers whether anyone still wants it: a registration nobody takes is undone.
    void register_shortcut(const Shortcut& shortcut, const std::string& description,
                           std::function<bool(const ShortcutRegistration&)> take);
    // `shortcut` may be the text the registration was made with or the one it goes by now.
    Status unregister_shortcut(const Shortcut& shortcut);

    // --- BackendHost.
    void run_posted() override;
    bool navigation_requested(std::string_view label, const std::string& url, NavigationSource source) override;
    BackendWindow* new_window_requested(std::string_view label, const NewWindowRequest& request) override;
    void page_load(std::string_view label, const PageLoadEvent& event) override;
    void window_event(std::string_view label, const WindowEvent& event) override;
    void close_requested(std::string_view label) override;
    void menu_chosen(std::string_view item_id) override;
    void quit_chosen() override;
    void tray_menu_chosen(std::string_view tray_id, std::string_view item_id) override;
    void tray_icon_event(const TrayIconEvent& event) override;
    void shortcut_event(const ShortcutEvent& event) override;
    void reopen() override;
    void command_invoked(std::string_view label, const std::string& page_url, std::string name, CommandArgs args,
                         PageReplySink reply) override;
    Result<ServedAsset> serve_asset(std::string_view path) override;
    std::string app_identifier() const override { return m_context.config.identifier; }

private:
    enum class LoopState { NotStarted, Running, Stopped };

    struct WindowEntry {
        std::unique_ptr<BackendWindow> window;
        NavigationHandler on_navigation;
        NewWindowHandler on_new_window;
    };

    struct TrayEntry {
        std::unique_ptr<BackendTray> tray;
        TrayMenuHandler on_menu_event;
        TrayIconEventHandler on_icon_event;
    };

    // A registered shortcut: the text it was registered with (the backend's name for it) and
    // the canonical text of the key the desktop bound to it now.
    struct ShortcutEntry {
        Shortcut asked;
        std::string current;
    };

    void assert_main_thread() const;
    void shortcut_answered(const Shortcut& shortcut, ShortcutRegistration outcome,
                           const std::function<bool(const ShortcutRegistration&)>& take);
    std::vector<ShortcutEntry>::iterator find_shortcut(std::string_view text);
    void stop_loop();
    void release_windows();
    void destroy_window(const std::string& label);
    void emit_run_event(const RunEvent& event);
    Window window_handle(std::string_view label);
    PageReplySink deliver_on_main_thread(PageReplySink sink);
    const CallContext& caller_context(const std::string& page_url);

    const std::thread::id m_main_thread;
    AppContext m_context;
    AppPaths m_paths;
    AppHandlers m_handlers;
    AppFacilities m_facilities;
    std::unique_ptr<Backend> m_backend;
    TaskRuntime m_runtime;
    std::unique_ptr<PermissionAuthority> m_authority;

    mutable std::mutex m_queue_mutex;
    std::deque<std::function<void()>> m_queue;
    LoopState m_loop = LoopState::NotStarted;
    // Cleared when the loop stops, so that no thread wakes a backend that is going away.
    Backend* m_wake_target = nullptr;

    mutable std::mutex m_state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;

    mutable std::mutex m_names_mutex;
    std::vector<std::string> m_window_labels;
    std::vector<std::string> m_tray_ids;
    std::vector<ShortcutEntry> m_shortcuts;
    // Main thread: the texts of registrations the backend has not answered yet.
    std::vector<std::string> m_pending_shortcuts;

    std::map<std::string, WindowEntry, std::less<>> m_windows;
    std::map<std::string, TrayEntry, std::less<>> m_trays;
    std::optional<int> m_exit_code;
    bool m_exit_requested = false;

    // Main thread: the context of the last page that called, by its URL. A page calls many
    // times from one document, and reading its URL is most of what a check costs.
    std::string m_caller_url;
    std::optional<CallContext> m_caller_context;
};

// How the framework's own pieces (windows, menu-bar items, the backend requests) reach the core
// behind a handle.
class AppCoreAccess {
public:
    static AppCore& core(const AppHandle& app) { return app.core(); }
};

} // namespace tovan
