/*
 * Keeps the application's shared state and answers the backend's calls into it. Posted work and
 * the loop state (not started, running, stopped) sit under the queue mutex, managed values under
 * the state mutex, and window labels, menu-bar item ids and shortcut entries under the names
 * mutex, so any thread may read them. The window and menu-bar maps and the backend are touched on
 * the main thread only. `start` moves the loop to running, builds the windows marked `create`,
 * runs the setup hook and emits Ready; each turn of the loop then calls `run_posted`, and
 * `request_exit` followed by `shut_down` take everything down in order. Backend events are routed
 * to a window's or menu-bar item's own handlers, or to the application's handlers.
 */
#include "framework/app_core.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace tovan {

namespace {

// Removes every entry equal to `name`; nothing happens when it is absent.
void erase_name(std::vector<std::string>& names, std::string_view name)
{
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

bool contains_name(const std::vector<std::string>& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// The thread that constructs the core becomes its main thread. `m_paths` reads `m_context` after
// it has been moved in, which relies on `m_context` being declared before `m_paths`. The wake
// target starts as the backend, and `stop_loop` clears it.
AppCore::AppCore(AppContext context, AppHandlers handlers, AppFacilities facilities, std::unique_ptr<Backend> backend,
                 TaskRuntime runtime, std::unique_ptr<PermissionAuthority> authority)
    : m_main_thread(std::this_thread::get_id()), m_context(std::move(context)),
      m_paths(resolve_app_paths(m_context.config.identifier, process_environment(), current_executable())),
      m_handlers(std::move(handlers)), m_facilities(std::move(facilities)), m_backend(std::move(backend)),
      m_runtime(std::move(runtime)), m_authority(std::move(authority)), m_wake_target(m_backend.get())
{}

AppCore::~AppCore() = default;

void AppCore::assert_main_thread() const
{
    // Checked in debug builds only; with NDEBUG the call does nothing.
    assert(on_main_thread() && "window-system work belongs to the main thread");
}

// --- Any thread.

bool AppCore::loop_alive() const
{
    std::lock_guard lock(m_queue_mutex);
    // True both before `start` and while running; false only once the loop has stopped.
    return m_loop != LoopState::Stopped;
}

bool AppCore::post(std::function<void()> fn)
{
    std::lock_guard lock(m_queue_mutex);
    // Work posted before `start` is kept and runs on the first turn after the loop is running.
    // Once the loop has stopped, `fn` is refused and destroyed when this call returns.
    if (m_loop == LoopState::Stopped) return false;
    m_queue.push_back(std::move(fn));
    // Backends make wake() a short, non-blocking call; holding the lock through it keeps the
    // backend from going away meanwhile.
    if (m_wake_target != nullptr) m_wake_target->wake();
    return true;
}

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value)
{
    std::lock_guard lock(m_state_mutex);
    // The first value stored for a type wins: a second one returns false and leaves the stored
    // value in place.
    return m_states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::state(std::type_index type) const
{
    std::lock_guard lock(m_state_mutex);
    auto found = m_states.find(type);
    // A null pointer for an unknown type. The shared_ptr handed out keeps the value alive even
    // after `shut_down` empties the map.
    return found == m_states.end() ? nullptr : found->second;
}

bool AppCore::has_window(std::string_view label) const
{
    std::lock_guard lock(m_names_mutex);
    return contains_name(m_window_labels, label);
}

std::vector<std::string> AppCore::window_labels() const
{
    std::lock_guard lock(m_names_mutex);
    return m_window_labels;
}

bool AppCore::has_tray(std::string_view id) const
{
    std::lock_guard lock(m_names_mutex);
    return contains_name(m_tray_ids, id);
}

bool AppCore::is_shortcut_registered(std::string_view canonical_text) const
{
    std::lock_guard lock(m_names_mutex);
    // A rebound shortcut is found both by its current name and by the text it was asked with.
    return std::any_of(m_shortcuts.begin(), m_shortcuts.end(), [&](const ShortcutEntry& entry) {
        return entry.current == canonical_text || entry.asked.text() == canonical_text;
    });
}

// Called with m_names_mutex held.
std::vector<AppCore::ShortcutEntry>::iterator AppCore::find_shortcut(std::string_view text)
{
    // Same match as `is_shortcut_registered`; the first matching entry is answered.
    return std::find_if(m_shortcuts.begin(), m_shortcuts.end(), [&](const ShortcutEntry& entry) {
        return entry.current == text || entry.asked.text() == text;
    });
}

TaskRuntime& AppCore::runtime() { return m_runtime; }

// --- The loop.

Status AppCore::start(RunEventHandler handler)
{
    assert_main_thread();
    {
        std::lock_guard lock(m_queue_mutex);
        // A second `start`, or a `start` after the loop has stopped, fails without touching
        // anything.
        if (m_loop != LoopState::NotStarted) return fail("The application has already been started.");
        m_loop = LoopState::Running;
    }
    // Installed before the setup hook runs, so an exit requested during setup reaches this
    // handler.
    m_handlers.run_event = std::move(handler);
    for (const WindowConfig& config : m_context.config.windows) {
        if (!config.create) continue;
        // The first window that fails stops the loop and releases the windows already built; later
        // windows are not built and the setup hook is not run.
        if (Result<Window> built = build_window(config, {}, {}, nullptr); !built) {
            stop_loop();
            release_windows();
            return fail(built.error());
        }
    }
    if (m_handlers.setup) {
        // The hook is copied so that it stays alive for the whole call, even if the stored
        // handlers are replaced while it runs.
        SetupHook setup = m_handlers.setup;
        if (Status status = setup(handle()); !status) {
            stop_loop();
            release_windows();
            return status;
        }
    }
    // Ready is emitted only after every window and the setup hook have succeeded.
    emit_run_event(RunEvent{RunEventKind::Ready, false, 0});
    return {};
}

void AppCore::run_posted()
{
    assert_main_thread();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_queue_mutex);
        if (m_loop != LoopState::Running) return;
        // The whole queue is taken under the lock and run without it, so a task can post more
        // work; that work waits for the next turn.
        batch.swap(m_queue);
    }
    while (!batch.empty()) {
        {
            // Work queued before an exit is dropped once the loop has stopped.
            std::lock_guard lock(m_queue_mutex);
            // Checked before each task, so an exit requested by one task drops the tasks behind
            // it.
            if (m_loop != LoopState::Running) break;
        }
        std::function<void()> fn = std::move(batch.front());
        batch.pop_front();
        fn();
    }
}

void AppCore::stop_loop()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_queue_mutex);
        m_loop = LoopState::Stopped;
        // With the target cleared, a racing `post` can no longer wake a backend that is about to
        // be released.
        m_wake_target = nullptr;
        dropped.swap(m_queue);
    }
    // Destroying queued work outside the lock wakes anyone waiting in invoke with an error.
}

// Windows and menu-bar items go without events once the loop has stopped.
void AppCore::release_windows()
{
    // The window and menu-bar maps are main-thread only and need no lock; after the name lists are
    // cleared, `has_window` and `has_tray` answer false. No Destroyed event is sent and no exit is
    // posted.
    m_windows.clear();
    m_trays.clear();
    std::lock_guard lock(m_names_mutex);
    m_window_labels.clear();
    m_tray_ids.clear();
}

void AppCore::request_exit(int code, bool restart)
{
    assert_main_thread();
    {
        std::lock_guard lock(m_queue_mutex);
        // Only the first request made while running has any effect; repeats and requests after a
        // stop are ignored.
        if (m_loop != LoopState::Running || m_exit_requested) return;
        m_exit_requested = true;
    }
    // The Exit event goes out while the loop is still running. Only then is queued work dropped,
    // the code recorded, the windows released and the backend told to quit, with a restart when
    // asked.
    emit_run_event(RunEvent{RunEventKind::Exit, false, code});
    stop_loop();
    m_exit_code = code;
    release_windows();
    m_backend->quit();
    if (restart) m_backend->restart_process();
}

void AppCore::shut_down()
{
    assert_main_thread();
    // The loop is stopped before the backend is reset, so `post` cannot wake a backend that has
    // been freed.
    stop_loop();
    release_windows();
    {
        std::lock_guard lock(m_names_mutex);
        m_shortcuts.clear();
    }
    m_backend.reset();
    // Handlers and managed values may hold handles of this application; releasing them here
    // lets the core go when the last outside handle does.
    AppHandlers handlers = std::exchange(m_handlers, AppHandlers{});
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    {
        std::lock_guard lock(m_state_mutex);
        // Swapped out under the lock and destroyed after it is released, so a value's destructor
        // runs with the state mutex free.
        states.swap(m_states);
    }
    // The runtime is stopped last, after the values its tasks might use have been let go.
    m_runtime.shut_down();
}

// Empty until `request_exit` has run.
std::optional<int> AppCore::exit_code() const { return m_exit_code; }

Backend& AppCore::backend()
{
    assert_main_thread();
    assert(m_backend && "the backend ends with the application");
    return *m_backend;
}

void AppCore::emit_run_event(const RunEvent& event)
{
    // A copy of the handler is called, so it outlives any change to the stored handlers made
    // during the call.
    if (RunEventHandler handler = m_handlers.run_event) handler(handle(), event);
}

// --- Windows.

Window AppCore::window_handle(std::string_view label) { return Window(handle(), std::string(label)); }

BackendWindow* AppCore::find_window(std::string_view label)
{
    assert_main_thread();
    auto found = m_windows.find(label);
    // Null for an unknown label, and also for a window whose backend object is still being
    // created.
    return found == m_windows.end() ? nullptr : found->second.window.get();
}

Result<Window> AppCore::build_window(WindowConfig config, NavigationHandler on_navigation,
                                     NewWindowHandler on_new_window, std::shared_ptr<const WebViewOpener> opener)
{
    assert_main_thread();
    const std::string label = config.label;
    // An empty label, or one already in use (a second "main", say), fails before the backend is
    // asked.
    if (label.empty()) return fail("A window needs a label.");
    if (m_windows.contains(label)) return fail("A window labelled \"" + label + "\" already exists.");
    WindowSpec spec{std::move(config), {}, std::move(opener), m_context.default_window_icon};
    spec.url = resolve_window_url(spec.config.url);
    // The handlers are in place before the backend loads the first page, which it asks the
    // navigation handler about.
    m_windows.emplace(label, WindowEntry{nullptr, std::move(on_navigation), std::move(on_new_window)});
    {
        std::lock_guard lock(m_names_mutex);
        m_window_labels.push_back(label);
    }
    Result<std::unique_ptr<BackendWindow>> created = m_backend->create_window(spec);
    auto entry = m_windows.find(label);
    // The entry can be gone if a handler destroyed the window while the backend was still creating
    // it; both failure paths take its label out of the name list.
    if (!created || entry == m_windows.end()) {
        if (entry != m_windows.end()) m_windows.erase(entry);
        std::lock_guard lock(m_names_mutex);
        erase_name(m_window_labels, label);
        if (!created) return fail(created.error());
        return fail("The window \"" + label + "\" was closed while it was being built.");
    }
    entry->second.window = std::move(created).value();
    return window_handle(label);
}

Status AppCore::close_window(std::string_view label)
{
    assert_main_thread();
    // Goes through `close_requested`, so the window-event handler may prevent the close; success
    // is reported even when it does.
    if (!m_windows.contains(label)) return fail("The window \"" + std::string(label) + "\" does not exist.");
    close_requested(label);
    return {};
}

Status AppCore::discard_window(std::string_view label)
{
    assert_main_thread();
    if (!m_windows.contains(label)) return fail("The window \"" + std::string(label) + "\" does not exist.");
    // Destroys the window straight away; no CloseRequested event is sent, so nothing can prevent
    // it.
    destroy_window(std::string(label));
    return {};
}

void AppCore::destroy_window(const std::string& label)
{
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return;
    // The entry is moved into a shared_ptr so that its handlers can outlive the map slot.
    auto entry = std::make_shared<WindowEntry>(std::move(found->second));
    m_windows.erase(found);
    {
        std::lock_guard lock(m_names_mutex);
        erase_name(m_window_labels, label);
    }
    entry->window.reset();
    // The window's handlers may be running further up this stack (a navigation handler that
    // closed its own window); they are released by a later turn of the loop instead.
    post([entry] {});
    WindowEvent destroyed;
    destroyed.kind = WindowEventKind::Destroyed;
    // Sent after the window has left the map and the label list, so the handler already sees it as
    // gone.
    if (WindowEventHandler handler = m_handlers.window_event) handler(window_handle(label), destroyed);
    if (m_windows.empty()) {
        // Like a close button on the last window: the application ends.
        std::weak_ptr<AppCore> weak = weak_from_this();
        // Posted rather than called here, so the exit happens after the handlers on the current
        // stack return; the weak pointer keeps a pending task from holding the core alive.
        post([weak] {
            if (auto core = weak.lock()) core->request_exit(0, false);
        });
    }
}

// --- Menus, menu-bar items, shortcuts.

Status AppCore::set_app_menu(const Menu& menu)
{
    assert_main_thread();
    // The menu is validated before the backend sees it.
    if (Status valid = validate_menu(menu); !valid) return valid;
    return m_backend->set_app_menu(menu);
}

BackendTray* AppCore::find_tray(std::string_view id)
{
    assert_main_thread();
    auto found = m_trays.find(id);
    return found == m_trays.end() ? nullptr : found->second.tray.get();
}

Result<TrayIcon> AppCore::create_tray(TrayIconConfig config)
{
    assert_main_thread();
    if (config.id.empty()) return fail("A menu-bar item needs an id.");
    if (m_trays.contains(config.id)) return fail("A menu-bar item with the id \"" + config.id + "\" already exists.");
    if (config.menu) {
        if (Status valid = validate_menu(*config.menu); !valid) return fail(valid.error());
    }
    // The id is recorded only after the backend has created the item, so a failed creation leaves
    // no trace.
    Result<std::unique_ptr<BackendTray>> created = m_backend->create_tray(config);
    if (!created) return fail(created.error());
    const std::string id = config.id;
    m_trays.emplace(
        id, TrayEntry{std::move(created).value(), std::move(config.on_menu_event), std::move(config.on_icon_event)});
    {
        std::lock_guard lock(m_names_mutex);
        m_tray_ids.push_back(id);
    }
    return TrayIcon(handle(), id);
}

void AppCore::register_shortcut(const Shortcut& shortcut, const std::string& description,
                                std::function<bool(const ShortcutRegistration&)> take)
{
    assert_main_thread();
    const std::string text = shortcut.text();
    // Texts still waiting for the backend's answer count as taken too, so a second request for the
    // same text made in the meantime is refused at once.
    if (is_shortcut_registered(text) || contains_name(m_pending_shortcuts, text)) {
        (void)take(ShortcutError{ShortcutFailure::Refused, "The shortcut " + text + " is already registered."});
        return;
    }
    // After `shut_down` has released the backend, every registration is refused through `take`.
    if (!m_backend) {
        (void)take(ShortcutError{ShortcutFailure::Refused, std::string(event_loop_stopped_text)});
        return;
    }
    m_pending_shortcuts.push_back(text);
    std::weak_ptr<AppCore> weak = weak_from_this();
    m_backend->register_shortcut(shortcut, description,
                                 [weak, shortcut, take = std::move(take)](ShortcutRegistration outcome) {
                                     // Once the core is gone, the answer is dropped and `take` is
                                     // never called.
                                     if (std::shared_ptr<AppCore> core = weak.lock())
                                         core->shortcut_answered(shortcut, std::move(outcome), take);
                                 });
}

void AppCore::shortcut_answered(const Shortcut& shortcut, ShortcutRegistration outcome,
                                const std::function<bool(const ShortcutRegistration&)>& take)
{
    assert_main_thread();
    const std::string text = shortcut.text();
    // The pending mark is cleared first, whatever the outcome.
    erase_name(m_pending_shortcuts, text);
    if (!outcome.ok()) {
        (void)take(outcome);
        return;
    }
    ShortcutBinding binding = std::move(outcome).value();
    // A key the desktop describes in words of its own keeps the name it was asked by.
    if (binding.shortcut.empty()) binding.shortcut = text;
    {
        std::lock_guard lock(m_names_mutex);
        m_shortcuts.push_back(ShortcutEntry{shortcut, binding.shortcut});
    }
    // `take` answering false means no one is waiting for the result any more.
    if (take(binding)) return;
    // Nobody waits for the answer any more: the registration is undone, so that no key stays
    // bound that the program believes it does not hold.
    {
        std::lock_guard lock(m_names_mutex);
        if (auto entry = find_shortcut(text); entry != m_shortcuts.end()) m_shortcuts.erase(entry);
    }
    if (m_backend) (void)m_backend->unregister_shortcut(shortcut);
}

Status AppCore::unregister_shortcut(const Shortcut& shortcut)
{
    assert_main_thread();
    const std::string text = shortcut.text();
    std::optional<Shortcut> asked;
    {
        std::lock_guard lock(m_names_mutex);
        // Found by its current name or its asked text; the backend is then called with the asked
        // shortcut.
        auto entry = find_shortcut(text);
        if (entry == m_shortcuts.end()) return fail("The shortcut " + text + " is not registered.");
        asked = entry->asked;
    }
    // The lock is not held across the backend call; the entry is looked up again afterwards and
    // removed only when the backend succeeded.
    if (Status unregistered = m_backend->unregister_shortcut(*asked); !unregistered) return unregistered;
    std::lock_guard lock(m_names_mutex);
    if (auto entry = find_shortcut(text); entry != m_shortcuts.end()) m_shortcuts.erase(entry);
    return {};
}

// --- Events from the backend.

bool AppCore::navigation_requested(std::string_view label, const std::string& url, NavigationSource source)
{
    assert_main_thread();
    auto found = m_windows.find(label);
    // An unknown window is refused; a window with no navigation handler may go anywhere.
    if (found == m_windows.end()) return false;
    NavigationHandler handler = found->second.on_navigation;
    if (!handler) return true;
    // The handler decides for the window's page, and may send an address to another program.
    // A frame's own load is no business of it; one that may be a frame's is refused instead.
    if (source == NavigationSource::MaybeFrame) return false;
    return handler(url);
}

BackendWindow* AppCore::new_window_requested(std::string_view label, const NewWindowRequest& request)
{
    assert_main_thread();
    auto found = m_windows.find(label);
    if (found == m_windows.end() || !found->second.on_new_window) return nullptr;
    NewWindowHandler handler = found->second.on_new_window;
    std::optional<Window> window = handler(request.url, request);
    // Null when the window has no new-window handler, when that handler declines, or when the
    // window it names has no backend object yet.
    return window ? find_window(window->label()) : nullptr;
}

void AppCore::page_load(std::string_view label, const PageLoadEvent& event)
{
    assert_main_thread();
    // Events for windows that have already left the map are ignored.
    if (!m_windows.contains(label)) return;
    if (PageLoadHandler handler = m_handlers.page_load) handler(window_handle(label), event);
}

void AppCore::window_event(std::string_view label, const WindowEvent& event)
{
    assert_main_thread();
    if (!m_windows.contains(label)) return;
    // The handler takes the event by non-const reference; it gets a copy, and whatever it changes
    // goes no further.
    WindowEvent copy = event;
    if (WindowEventHandler handler = m_handlers.window_event) handler(window_handle(label), copy);
}

void AppCore::close_requested(std::string_view label)
{
    assert_main_thread();
    if (!m_windows.contains(label)) return;
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    if (WindowEventHandler handler = m_handlers.window_event) handler(window_handle(label), event);
    // Without a window-event handler the close always goes ahead.
    if (!event.close_prevented()) destroy_window(std::string(label));
}

void AppCore::menu_chosen(std::string_view item_id)
{
    assert_main_thread();
    if (MenuEventHandler handler = m_handlers.menu_event) handler(handle(), MenuEvent{std::string(item_id)});
}

void AppCore::quit_chosen()
{
    assert_main_thread();
    // Goes through the handle's `exit`, like any other exit.
    handle().exit(0);
}

void AppCore::tray_menu_chosen(std::string_view tray_id, std::string_view item_id)
{
    assert_main_thread();
    auto found = m_trays.find(tray_id);
    if (found == m_trays.end()) return;
    if (TrayMenuHandler handler = found->second.on_menu_event) handler(handle(), MenuEvent{std::string(item_id)});
}

void AppCore::tray_icon_event(const TrayIconEvent& event)
{
    assert_main_thread();
    auto found = m_trays.find(event.id);
    if (found == m_trays.end()) return;
    if (TrayIconEventHandler handler = found->second.on_icon_event) handler(handle(), event);
}

void AppCore::shortcut_event(const ShortcutEvent& event)
{
    assert_main_thread();
    // The backend names a registration by the text it was made with; the handler hears the
    // name it goes by now.
    ShortcutEvent reported = event;
    {
        std::lock_guard lock(m_names_mutex);
        auto entry = std::find_if(m_shortcuts.begin(), m_shortcuts.end(),
                                  [&](const ShortcutEntry& e) { return e.asked.text() == event.shortcut; });
        // Nothing is reported for a registration that was undone.
        if (entry == m_shortcuts.end()) return;
        // The handler hears the name from before any rebinding: with current "Ctrl+K" rebound to
        // "Alt+K", `reported.shortcut` stays "Ctrl+K", the reported binding carries "Alt+K", and
        // the entry's current name becomes "Alt+K".
        reported.shortcut = entry->current;
        if (event.state == ShortcutState::Rebound) {
            // A rebinding that arrives without a binding reports nothing.
            if (!event.binding) return;
            ShortcutBinding binding = *event.binding;
            // A binding with no name keeps the current one.
            if (binding.shortcut.empty()) binding.shortcut = entry->current;
            entry->current = binding.shortcut;
            reported.binding = std::move(binding);
        }
    }
    if (ShortcutHandler handler = m_handlers.shortcut) handler(handle(), reported);
}

void AppCore::reopen()
{
    assert_main_thread();
    bool any_visible = false;
    for (auto& [label, entry] : m_windows) {
        // Windows still being created are skipped; a window whose visibility query fails counts as
        // hidden.
        if (entry.window == nullptr) continue;
        Result<bool> visible = entry.window->is_visible();
        if (visible && *visible) {
            any_visible = true;
            break;
        }
    }
    emit_run_event(RunEvent{RunEventKind::Reopen, any_visible, 0});
}

// --- The command bridge.

PageReplySink AppCore::deliver_on_main_thread(PageReplySink sink)
{
    std::weak_ptr<AppCore> weak = weak_from_this();
    // Called once (a CommandReply answers once): the backend's sink goes whole to the main
    // thread with the answer, and no copy of it stays with the thread that answered.
    return [weak, sink = std::move(sink)](PageReply reply) mutable {
        std::shared_ptr<AppCore> core = weak.lock();
        if (!core) return;
        if (core->on_main_thread()) {
            if (core->loop_alive()) sink(std::move(reply));
            return;
        }
        // A reply for a page whose application has ended reaches nobody.
        core->post([sink = std::move(sink), reply = std::move(reply)]() mutable { sink(std::move(reply)); });
    };
}

const CallContext& AppCore::caller_context(const std::string& page_url)
{
    // Only the context of the last page URL is cached: a call from another page rebuilds it, and
    // the returned reference holds only until that happens.
    if (!m_caller_context || page_url != m_caller_url) {
        m_caller_context = CallContext::for_page(page_url);
        m_caller_url = page_url;
    }
    return *m_caller_context;
}

void AppCore::command_invoked(std::string_view label, const std::string& page_url, std::string name, CommandArgs args,
                              PageReplySink reply)
{
    assert_main_thread();
    PageReplySink deliver = deliver_on_main_thread(std::move(reply));
    CommandReply command_reply(name, [deliver](Result<nlohmann::ordered_json> outcome) {
        if (outcome)
            deliver(PageReply{PageReplyKind::Resolved, std::move(outcome).value()});
        else
            deliver(PageReply{PageReplyKind::Rejected, nlohmann::ordered_json(outcome.error())});
    });
    const CallContext& context = caller_context(page_url);
    // The permission check comes before any handler; a refused call is rejected with the
    // authority's error.
    if (Status allowed = m_authority->check(name, label, context); !allowed) {
        command_reply.reject(allowed.error());
        return;
    }
    // Copies of a reply share one answer: this one rejects the call when no handler took it.
    CommandReply unhandled = command_reply;
    CommandCall call{name,
                     std::move(args),
                     window_handle(label),
                     CallerPage{std::string(label), page_url, context.shared_page()},
                     handle(),
                     std::move(command_reply)};
    CommandHandler handler = m_handlers.command;
    // A missing handler, or one that answers false, leads to a not-found rejection for the
    // command's name.
    if (!handler || !handler(call)) unhandled.reject(command_not_found_text(name));
}

Result<ServedAsset> AppCore::serve_asset(std::string_view path)
{
    assert_main_thread();
    // Applications built without assets answer every path with this error.
    if (!m_context.assets) return fail("The application has no built-in pages.");
    return tovan::serve_asset(*m_context.assets, path, m_context.config.content_security_policy);
}

} // namespace tovan
