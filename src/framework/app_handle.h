#pragma once

// AppHandle: the application as every part of the program reaches it. It is cheap to copy and
// may be used from any thread; copies share one application.
//
// Threads: the main thread runs the event loop; window, web view, menu and menu-bar requests are
// carried out there. `post` queues work for the main thread; `invoke` runs work there and waits
// for the answer (at once when the caller already is the main thread). Handles stay valid after
// the application has ended: requests then fail with `event_loop_stopped_text`.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/runtime.h"
#include "framework/geometry.h"
#include "framework/shortcut.h"

namespace tovan {

class AppCore;
class AppCoreAccess;
class WeakAppHandle;
class Window;
class TrayIcon;
class Updater;
struct AppConfig;
struct Capability;
struct Notification;
struct PackageInfo;
struct TrayIconConfig;
struct UpdaterError;
struct UpdaterOptions;

// The error text of every request made after the event loop has ended.
inline constexpr std::string_view event_loop_stopped_text = "The application's event loop has stopped.";

namespace detail {
// What `invoke` answers for a function returning R: R itself when it already is a Result,
// otherwise Result<R>.
template <typename R>
struct InvokeResult {
    using type = Result<R>;
};
template <typename T>
struct InvokeResult<Result<T>> {
    using type = Result<T>;
};
} // namespace detail

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core);

    // Managed state, one value per type. The first value registered for a type stays; a later
    // one is dropped and `manage` answers false. `T` is built from `args` either way. Values
    // live as long as the application; a value that several threads use guards itself.
    template <typename T, typename... Args>
    bool manage(Args&&... args) const
    {
        return manage_erased(std::type_index(typeid(T)), std::make_shared<T>(std::forward<Args>(args)...));
    }

    // The value registered for `T`, or null when none is.
    template <typename T>
    std::shared_ptr<T> try_state() const
    {
        return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
    }

    // The value registered for `T`, registering a default-built one first when there is none.
    // Null only after the application has ended.
    template <typename T>
    std::shared_ptr<T> state_or_default() const
    {
        if (std::shared_ptr<T> state = try_state<T>()) return state;
        manage<T>();
        return try_state<T>();
    }

    // Windows by label; also the web view each window holds (they share the label). Any thread.
    std::optional<Window> get_window(std::string_view label) const;
    // Every window, in the order they were built.
    std::vector<Window> windows() const;

    // Queues `fn` to run on the main thread. False when the event loop has ended (the function
    // is then dropped). Any thread.
    bool post(std::function<void()> fn) const;

    // Runs `fn` on the main thread and answers its result. On the main thread it runs at once.
    // Elsewhere it queues `fn` and waits, for as long as the event loop runs: when the loop has
    // ended, or ends before `fn` ran, the answer is the error `event_loop_stopped_text`.
    // Never call it from a thread that the main thread is waiting for.
    template <typename F>
    auto invoke(F fn) const -> typename detail::InvokeResult<std::invoke_result_t<F&>>::type
    {
        using R = std::invoke_result_t<F&>;
        using Answer = typename detail::InvokeResult<R>::type;
        if (!loop_alive()) return fail(std::string(event_loop_stopped_text));
        if (on_main_thread()) return run_now<R, Answer>(fn);
        using Carried = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        auto [sender, receiver] = make_one_shot<Carried>();
        auto shared_sender = std::make_shared<decltype(sender)>(std::move(sender));
        auto shared_fn = std::make_shared<F>(std::move(fn));
        bool queued = post([shared_sender, shared_fn] {
            if constexpr (std::is_void_v<R>) {
                (*shared_fn)();
                shared_sender->send(std::monostate{});
            } else {
                shared_sender->send((*shared_fn)());
            }
        });
        // Drop our copies so that only the queued task keeps the sender alive: when the loop
        // ends without running it, the receiver wakes empty-handed.
        shared_sender.reset();
        shared_fn.reset();
        if (!queued) return fail(std::string(event_loop_stopped_text));
        std::optional<Carried> value = receiver.receive();
        if (!value) return fail(std::string(event_loop_stopped_text));
        if constexpr (std::is_void_v<R>)
            return Answer{};
        else
            return std::move(*value);
    }

    bool on_main_thread() const;
    // False once the event loop has ended. Any thread.
    bool event_loop_alive() const { return loop_alive(); }

    // Ends the event loop with `code`; the run-event handler sees the exit event first. Any thread.
    void exit(int code) const;
    // Ends the event loop like `exit(0)`, then starts the application afresh in place of this
    // process.
    void restart() const;

    const AppConfig& config() const;
    const PackageInfo& package_info() const;

    // Folders named after the application's identifier. They are not created here.
    Result<std::filesystem::path> app_data_dir() const;
    Result<std::filesystem::path> app_log_dir() const;
    Result<std::filesystem::path> resource_dir() const;

    // The async task runtime that the application owns. Once the App has ended it refuses new
    // tasks: their handles answer that the runtime stopped.
    TaskRuntime& runtime() const;
    template <typename F>
    auto spawn(F fn) const
    {
        return runtime().spawn(std::move(fn));
    }
    template <typename F>
    auto spawn_blocking(F fn) const
    {
        return runtime().spawn_blocking(std::move(fn));
    }

    // Adds a capability to the permission authority that checks every page command.
    Status add_capability(const Capability& capability) const;

    // Monitors and the cursor, asked on the main thread. Any thread.
    Result<std::optional<Monitor>> primary_monitor() const;
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) const;
    Result<std::vector<Monitor>> available_monitors() const;
    Result<PhysicalPoint> cursor_position() const;

    // Menu-bar items. Any thread.
    Result<TrayIcon> create_tray(TrayIconConfig config) const;
    std::optional<TrayIcon> tray_by_id(std::string_view id) const;

    // The notification facility; fails when the application was built without it or the
    // desktop refuses the notification. Any thread.
    Status show_notification(const Notification& notification) const;

    // The global-shortcut facility: `shortcut` is a shortcut text ("Ctrl+Alt+KeyZ"), and
    // `description` says what it does, for a desktop that lists the shortcuts of its
    // applications. Presses, releases and new bindings reach the handler given to the
    // application builder. A registration goes by the canonical text of the key the desktop
    // bound (the answer's `shortcut`); unregistering also takes the text it was registered with.
    //
    // Registering waits for the desktop's answer, which some desktops give asynchronously (a
    // portal that may ask the user first); the wait is bounded, and a registration whose
    // answer comes too late is undone. Call it off the main thread: there it can only take an
    // answer that the desktop gives at once, and fails with NoAnswer otherwise.
    ShortcutRegistration register_shortcut(std::string_view shortcut, std::string_view description = {}) const;
    Status unregister_shortcut(std::string_view shortcut) const;
    bool is_shortcut_registered(std::string_view shortcut) const;

    // The updater facility, configured from the "updater" plugin settings. Any thread.
    Result<std::unique_ptr<Updater>, UpdaterError> updater(const UpdaterOptions& options) const;
    // The updater facility's clean-up after an update that finished (UpdaterFacility). Blocking;
    // not on the main thread.
    Status remove_update_leftovers() const;

private:
    friend class AppCoreAccess;
    friend class WeakAppHandle;

    AppCore& core() const { return *m_core; }
    bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_erased(std::type_index type) const;
    bool loop_alive() const;

    template <typename R, typename Answer, typename F>
    static Answer run_now(F& fn)
    {
        if constexpr (std::is_void_v<R>) {
            fn();
            return Answer{};
        } else {
            return fn();
        }
    }

    std::shared_ptr<AppCore> m_core;
};

// A handle that does not keep the application alive, for handlers that the application's own
// state holds (a strong handle there would hold up the application's end). Any thread.
class WeakAppHandle {
public:
    explicit WeakAppHandle(const AppHandle& app) : m_core(app.m_core) {}

    // The application while it still exists, or none.
    std::optional<AppHandle> lock() const;

private:
    std::weak_ptr<AppCore> m_core;
};

} // namespace tovan
