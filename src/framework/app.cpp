/*
 * Implements the handles to a running application. AppHandle and App share one AppCore: the handle
 * forwards state, windows, trays and paths to the core, and it sends backend and tray work to the
 * main thread through invoke or post. AppBuilder collects handlers, facilities and a menu builder,
 * and build then creates the core, attaches the backend and installs the menu. Shortcut
 * registration pairs a one-shot channel with a shared wait flag, so that a caller that times out
 * and a late answer from the desktop settle under one mutex. App shuts the core down when it is
 * destroyed or assigned over.
 */
#include "framework/app.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "framework/app_core.h"
#include "framework/notification.h"

namespace tovan {

namespace {

// Runs `request` on the backend on the main thread.
template <typename F>
auto backend_request(const AppHandle& app, F request)
{
    // The handle is copied into the task, so the core stays alive until the request has run.
    return app.invoke([app, request]() mutable { return request(AppCoreAccess::core(app).backend()); });
}

// How long a caller waits for the desktop's answer to a shortcut registration. Backends bound
// their own waits well within it; this only guards against one that never answers.
constexpr std::chrono::seconds SHORTCUT_ANSWER_LIMIT{60};

// One caller's wait for a registration's answer. The answer is taken only while the caller still
// waits, so that a late one is known to be unwanted. The caller keeps only the wait, never the
// sender: when the loop ends before the registration ran, the caller wakes empty-handed.
struct ShortcutWait {
    std::mutex mutex;
    // gone is set by the caller giving up and taken by a delivered answer; both change only under
    // mutex.
    bool gone = false;
    bool taken = false;

    // The caller stops waiting. True when an answer was taken before it did.
    bool give_up()
    {
        std::lock_guard lock(mutex);
        gone = true;
        return taken;
    }
};

class ShortcutWaiter {
public:
    ShortcutWaiter(std::shared_ptr<ShortcutWait> wait, OneShotSender<ShortcutRegistration> sender)
        : m_wait(std::move(wait)), m_sender(std::move(sender))
    {}

    // Main thread. False when the caller has given up.
    bool take(const ShortcutRegistration& outcome)
    {
        // Holding the wait's lock through the send means give_up and take cannot interleave: an
        // answer is either taken before the caller leaves, or refused.
        std::lock_guard lock(m_wait->mutex);
        if (m_wait->gone) return false;
        m_wait->taken = true;
        m_sender.send(outcome);
        return true;
    }

private:
    std::shared_ptr<ShortcutWait> m_wait;
    OneShotSender<ShortcutRegistration> m_sender;
};

ShortcutError shortcut_error(ShortcutFailure kind, std::string message)
{
    return ShortcutError{kind, std::move(message)};
}

} // namespace

// --- AppHandle.

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}

// State is stored by its type_index; the answer is the core's report of whether it accepted the
// value.
bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const
{
    return m_core->manage(type, std::move(value));
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const { return m_core->state(type); }

bool AppHandle::loop_alive() const { return m_core->loop_alive(); }

std::optional<AppHandle> WeakAppHandle::lock() const
{
    // Empty once every strong owner of the core is gone.
    if (std::shared_ptr<AppCore> core = m_core.lock()) return AppHandle(std::move(core));
    return std::nullopt;
}
bool AppHandle::on_main_thread() const { return m_core->on_main_thread(); }
bool AppHandle::post(std::function<void()> fn) const { return m_core->post(std::move(fn)); }

std::optional<Window> AppHandle::get_window(std::string_view label) const
{
    // Window holds only this handle and the label, so the window's existence is checked here at
    // the time of the call and nowhere else.
    if (!m_core->has_window(label)) return std::nullopt;
    return Window(*this, std::string(label));
}

std::vector<Window> AppHandle::windows() const
{
    std::vector<Window> windows;
    for (std::string& label : m_core->window_labels()) windows.emplace_back(*this, std::move(label));
    return windows;
}

void AppHandle::exit(int code) const
{
    // The core is captured by value, so the queued task keeps it alive until the task runs.
    std::shared_ptr<AppCore> core = m_core;
    // Queued rather than done at once: the caller may be a handler of a window or menu that
    // the exit is about to destroy.
    core->post([core, code] { core->request_exit(code, false); });
}

void AppHandle::restart() const
{
    std::shared_ptr<AppCore> core = m_core;
    // Queued like exit, with code 0 and the restart flag set.
    core->post([core] { core->request_exit(0, true); });
}

const AppConfig& AppHandle::config() const { return m_core->context().config; }
const PackageInfo& AppHandle::package_info() const { return m_core->context().package_info; }

Result<std::filesystem::path> AppHandle::app_data_dir() const { return m_core->paths().data_dir; }
Result<std::filesystem::path> AppHandle::app_log_dir() const { return m_core->paths().log_dir; }
Result<std::filesystem::path> AppHandle::resource_dir() const { return m_core->paths().resource_dir; }

TaskRuntime& AppHandle::runtime() const { return m_core->runtime(); }

Status AppHandle::add_capability(const Capability& capability) const
{
    return m_core->authority().add_capability(capability);
}

Result<std::optional<Monitor>> AppHandle::primary_monitor() const
{
    return backend_request(*this, [](Backend& backend) { return backend.primary_monitor(); });
}

Result<std::optional<Monitor>> AppHandle::monitor_from_point(double x, double y) const
{
    return backend_request(*this, [x, y](Backend& backend) { return backend.monitor_from_point(x, y); });
}

Result<std::vector<Monitor>> AppHandle::available_monitors() const
{
    return backend_request(*this, [](Backend& backend) { return backend.available_monitors(); });
}

Result<PhysicalPoint> AppHandle::cursor_position() const
{
    return backend_request(*this, [](Backend& backend) { return backend.cursor_position(); });
}

Result<TrayIcon> AppHandle::create_tray(TrayIconConfig config) const
{
    std::shared_ptr<AppCore> core = m_core;
    // The config is moved into the task, and the tray is created on the main thread through
    // invoke.
    return invoke([core, config = std::move(config)] { return core->create_tray(config); });
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const
{
    if (!m_core->has_tray(id)) return std::nullopt;
    return TrayIcon(*this, std::string(id));
}

Status AppHandle::show_notification(const Notification& notification) const
{
    // The facility is checked before the main-thread hop, so an unset facility fails without
    // touching the backend.
    if (!m_core->facilities().notifications) return fail("The notification facility is not set up.");
    return backend_request(*this, [notification](Backend& backend) { return backend.show_notification(notification); });
}

ShortcutRegistration AppHandle::register_shortcut(std::string_view shortcut, std::string_view description) const
{
    if (!m_core->facilities().global_shortcuts)
        return shortcut_error(ShortcutFailure::Unsupported, "The global-shortcut facility is not set up.");
    Result<Shortcut> parsed = parse_shortcut(shortcut);
    if (!parsed) return shortcut_error(ShortcutFailure::Refused, parsed.error());
    // Checked before any channel is made; a stopped loop would never run the task.
    if (!loop_alive()) return shortcut_error(ShortcutFailure::Refused, std::string(event_loop_stopped_text));
    auto [sender, receiver] = make_one_shot<ShortcutRegistration>();
    auto wait = std::make_shared<ShortcutWait>();
    auto waiter = std::make_shared<ShortcutWaiter>(wait, std::move(sender));
    auto start = [core = m_core, asked = std::move(parsed).value(), text = std::string(description), waiter] {
        core->register_shortcut(asked, text,
                                [waiter](const ShortcutRegistration& outcome) { return waiter->take(outcome); });
    };
    // Drops this frame's reference, so the waiter and the sender inside it live only in start, and
    // therefore in whichever queue holds start.
    waiter.reset();
    // On the main thread the registration runs inline. Only an answer the backend gives
    // synchronously can be received, because waiting here would block the loop that delivers later
    // answers.
    if (on_main_thread()) {
        start();
        if (std::optional<ShortcutRegistration> answer = receiver.try_receive()) return std::move(*answer);
        // Answers are taken on this thread, so none can come in between.
        (void)wait->give_up();
        return shortcut_error(ShortcutFailure::NoAnswer,
                              "The desktop answers shortcut registrations later, and the main thread cannot wait.");
    }
    if (!post(std::move(start))) return shortcut_error(ShortcutFailure::Refused, std::string(event_loop_stopped_text));
    // Waits at most SHORTCUT_ANSWER_LIMIT, 60 s.
    if (std::optional<ShortcutRegistration> answer = receiver.receive_for(SHORTCUT_ANSWER_LIMIT))
        return std::move(*answer);
    // An answer taken just before the caller gave up is still its own.
    if (wait->give_up()) {
        if (std::optional<ShortcutRegistration> answer = receiver.try_receive()) return std::move(*answer);
    }
    // The message tells a slow desktop apart from an event loop that has ended.
    return shortcut_error(ShortcutFailure::NoAnswer,
                          loop_alive() ? "The desktop did not answer the shortcut registration in time."
                                       : std::string(event_loop_stopped_text));
}

Status AppHandle::unregister_shortcut(std::string_view shortcut) const
{
    if (!m_core->facilities().global_shortcuts) return fail("The global-shortcut facility is not set up.");
    Result<Shortcut> parsed = parse_shortcut(shortcut);
    if (!parsed) return fail(parsed.error());
    return invoke([core = m_core, asked = std::move(parsed).value()] { return core->unregister_shortcut(asked); });
}

// Does not check whether the facility is set up and does not go to the main thread; an unparseable
// shortcut gives false.
bool AppHandle::is_shortcut_registered(std::string_view shortcut) const
{
    Result<Shortcut> parsed = parse_shortcut(shortcut);
    return parsed && m_core->is_shortcut_registered(parsed->text());
}

// The checks run in order (facility, an "updater" section in the config plugins, settings that
// parse, at least one endpoint), and the first failure decides the error. An empty endpoint list
// is the only case reported as EndpointsMissing rather than Framework.
UpdaterResult<std::unique_ptr<Updater>> AppHandle::updater(const UpdaterOptions& options) const
{
    const std::shared_ptr<UpdaterFacility>& facility = m_core->facilities().updater;
    if (!facility) return UpdaterError{UpdaterErrorKind::Framework, "The updater facility is not set up."};
    const nlohmann::json& plugins = config().plugins;
    auto section = plugins.find("updater");
    if (section == plugins.end()) return UpdaterError{UpdaterErrorKind::Framework, "The updater has no settings."};
    Result<UpdaterSettings> settings = parse_updater_settings(*section);
    if (!settings) return UpdaterError{UpdaterErrorKind::Framework, settings.error()};
    if (settings->endpoints.empty())
        return UpdaterError{UpdaterErrorKind::EndpointsMissing, "The updater has no endpoints."};
    return facility->build(*settings, package_info().version, options);
}

Status AppHandle::remove_update_leftovers() const
{
    const std::shared_ptr<UpdaterFacility>& facility = m_core->facilities().updater;
    if (!facility) return fail("The updater facility is not set up.");
    return facility->remove_update_leftovers();
}

// --- AppBuilder.

struct AppBuilder::Parts {
    AppHandlers handlers;
    AppFacilities facilities;
    MenuBuilder menu;
};

// The handlers, facilities and menu builder live behind this pointer until build moves them into
// the core.
AppBuilder::AppBuilder() : m_parts(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::notifications()
{
    m_parts->facilities.notifications = true;
    return *this;
}

// Turns on the facility and installs its handler together, so register_shortcut never passes its
// facility check when there is no handler.
AppBuilder& AppBuilder::global_shortcuts(ShortcutHandler handler)
{
    m_parts->facilities.global_shortcuts = true;
    m_parts->handlers.shortcut = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::updater(std::shared_ptr<UpdaterFacility> facility)
{
    m_parts->facilities.updater = std::move(facility);
    return *this;
}

AppBuilder& AppBuilder::command_handler(CommandHandler handler)
{
    m_parts->handlers.command = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::menu(MenuBuilder builder)
{
    m_parts->menu = std::move(builder);
    return *this;
}

AppBuilder& AppBuilder::on_menu_event(MenuEventHandler handler)
{
    m_parts->handlers.menu_event = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook)
{
    m_parts->handlers.setup = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::on_page_load(PageLoadHandler handler)
{
    m_parts->handlers.page_load = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler)
{
    m_parts->handlers.window_event = std::move(handler);
    return *this;
}

Result<App> AppBuilder::build(AppContext context, std::unique_ptr<Backend> backend)
{
    if (!backend) return fail("The application needs a backend.");
    if (context.config.identifier.empty()) return fail("The application has no identifier.");
    Result<TaskRuntime> runtime = TaskRuntime::create();
    if (!runtime) return fail(runtime.error());
    // The authority starts from the manifests and grants the context carries; later capabilities
    // are added through add_capability.
    auto authority = std::make_unique<PermissionAuthority>(context.manifests, context.grants);
    auto core =
        std::make_shared<AppCore>(std::move(context), std::move(m_parts->handlers), std::move(m_parts->facilities),
                                  std::move(backend), std::move(runtime).value(), std::move(authority));
    // The backend is attached before the menu builder runs, so the builder receives a handle to a
    // core that is already wired to its backend.
    core->backend().attach(*core);
    // The App is made before the menu, so a menu failure that returns here destroys it, and its
    // destructor shuts the core down.
    App app(core);
    if (m_parts->menu) {
        Result<Menu> menu = m_parts->menu(core->handle());
        if (!menu) return fail(menu.error());
        if (Status set = core->set_app_menu(*menu); !set) return fail(set.error());
    }
    return Result<App>(std::move(app));
}

// --- App.

App::App(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
App::App(App&&) noexcept = default;

// The core held before the assignment is shut down first, so it is never left running without an
// owner.
App& App::operator=(App&& other) noexcept
{
    if (this != &other) {
        if (m_core) m_core->shut_down();
        m_core = std::move(other.m_core);
    }
    return *this;
}

App::~App()
{
    if (m_core) m_core->shut_down();
}

AppHandle App::handle() const { return m_core->handle(); }

// start must succeed before the blocking run_loop. When the loop returns without a recorded exit
// code, the result is 0.
Result<int> App::run(RunEventHandler handler)
{
    if (Status started = m_core->start(std::move(handler)); !started) return fail(started.error());
    m_core->backend().run_loop();
    return m_core->exit_code().value_or(0);
}

// Starts the application without running the loop, for callers that drive the loop themselves.
Status App::start(RunEventHandler handler) { return m_core->start(std::move(handler)); }

std::optional<int> App::exit_code() const { return m_core->exit_code(); }

} // namespace tovan
