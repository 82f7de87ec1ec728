/*
 * Implements an in-memory backend that tests drive by hand. The window and tray objects handed to
 * the application keep only a label or id, and write into FakeWindow and FakeTray records in
 * FakeBackend's maps, which the test reads back. Every window request first passes through
 * request(), which logs its kind and returns any failure the test armed for that label and kind.
 * Events reach the application only when the test calls a driver method, which forwards to the
 * attached BackendHost, so attach() must come before any of them. The loop is a flag under a
 * mutex: wake() sets it from any thread, and pump(), pump_until() or run_loop() clear it on the
 * main thread and run posted work.
 */
#include "framework/fake/fake_backend.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

namespace tovan {

namespace {

// Carries the label of the window whose page asked for a new window, so create_window can store it
// as opener_label.
class FakeOpener final : public WebViewOpener {
public:
    explicit FakeOpener(std::string label) : m_label(std::move(label)) {}
    const std::string& opener_label() const override { return m_label; }

private:
    std::string m_label;
};

// Rounds to the nearest pixel and clamps negatives to zero: 100.4 points at scale 1.5 gives
// lround(150.6) = 151, and -5 points gives 0.
uint32_t to_pixels(double points, double scale)
{
    return static_cast<uint32_t>(std::lround(std::max(0.0, points * scale)));
}

} // namespace

// --- The fake's window and tray objects: each request is recorded, may be told to fail, and
// changes the state the test reads.

class FakeBackend::WindowObject final : public BackendWindow {
public:
    // Keeps only the backend reference and label; all window state lives in the backend's
    // FakeWindow record, which outlives this object.
    WindowObject(FakeBackend& backend, std::string label) : m_backend(backend), m_label(std::move(label)) {}
    // Marks the record destroyed rather than erasing it, so tests can still read its requests,
    // scripts and navigations while has_window turns false.
    ~WindowObject() override
    {
        FakeWindow& state = m_backend.state(m_label);
        state.destroyed = true;
        state.visible = false;
        state.focused = false;
    }

    const std::string& label() const { return m_label; }

    Status show() override
    {
        return change(WindowRequestKind::Show, [](FakeWindow& w) { w.visible = true; });
    }
    Status hide() override
    {
        return change(WindowRequestKind::Hide, [](FakeWindow& w) { w.visible = false; });
    }
    Status unminimize() override
    {
        return change(WindowRequestKind::Unminimize, [](FakeWindow& w) { w.minimized = false; });
    }
    Status set_focus() override
    {
        return change(WindowRequestKind::SetFocus, [](FakeWindow& w) { w.focused = true; });
    }
    // Queries go through read(), so they are logged and can be made to fail just like changes.
    Result<bool> is_visible() override { return read(WindowRequestKind::IsVisible, &FakeWindow::visible); }
    Result<bool> is_minimized() override { return read(WindowRequestKind::IsMinimized, &FakeWindow::minimized); }
    Result<bool> is_focused() override { return read(WindowRequestKind::IsFocused, &FakeWindow::focused); }

    Result<std::optional<Monitor>> current_monitor() override
    {
        // The request is logged and checked before the monitor is worked out from the window's
        // current position and size.
        if (Status allowed = m_backend.request(m_label, WindowRequestKind::CurrentMonitor); !allowed)
            return fail(allowed.error());
        return monitor();
    }

    Result<PhysicalSize> outer_size() override { return read(WindowRequestKind::OuterSize, &FakeWindow::outer_size); }
    Result<PhysicalSize> inner_size() override
    {
        if (Status allowed = m_backend.request(m_label, WindowRequestKind::InnerSize); !allowed)
            return fail(allowed.error());
        const FakeWindow& w = m_backend.state(m_label);
        // Inner size is the outer size less the frame: outer 820x630 with a 20x30 frame gives
        // 800x600.
        return PhysicalSize{w.outer_size.width - w.frame.width, w.outer_size.height - w.frame.height};
    }
    Status set_size(PhysicalSize size) override
    {
        // The requested size is the content's, so the frame is added back: 800x600 with a 20x30
        // frame stores outer 820x630, and inner_size answers 800x600 again.
        return change(WindowRequestKind::SetSize, [size](FakeWindow& w) {
            w.outer_size = {size.width + w.frame.width, size.height + w.frame.height};
        });
    }
    Status set_position(PhysicalPosition position) override
    {
        return change(WindowRequestKind::SetPosition, [position](FakeWindow& w) { w.position = position; });
    }
    Result<double> scale_factor() override
    {
        if (Status allowed = m_backend.request(m_label, WindowRequestKind::ScaleFactor); !allowed)
            return fail(allowed.error());
        std::optional<Monitor> current = monitor();
        // With no monitors set at all the factor is 1.0.
        return current ? current->scale_factor : 1.0;
    }
    Result<Theme> theme() override
    {
        if (Status allowed = m_backend.request(m_label, WindowRequestKind::Theme); !allowed)
            return fail(allowed.error());
        // With no theme set explicitly, reports Light.
        return m_backend.state(m_label).theme.value_or(Theme::Light);
    }
    Status set_theme(std::optional<Theme> theme) override
    {
        return change(WindowRequestKind::SetTheme, [theme](FakeWindow& w) { w.theme = theme; });
    }
    Status set_badge_count(std::optional<int64_t> count) override
    {
        return change(WindowRequestKind::SetBadgeCount, [count](FakeWindow& w) { w.badge_count = count; });
    }
    Result<std::string> url() override { return read(WindowRequestKind::Url, &FakeWindow::url); }
    Status navigate(const std::string& url) override
    {
        if (Status allowed = m_backend.request(m_label, WindowRequestKind::Navigate); !allowed) return allowed;
        // A refused navigation is no failure: the web view just stays where it is.
        m_backend.navigate_page(m_label, url, NavigationSource::Page);
        return {};
    }
    Status eval(const std::string& script) override
    {
        // Scripts are only stored in order; nothing runs them.
        return change(WindowRequestKind::Eval, [&script](FakeWindow& w) { w.scripts.push_back(script); });
    }

private:
    // Shared gate for mutating requests: an armed failure is returned as is and the edit is
    // skipped, so a failed show() leaves visible untouched.
    template <typename F>
    Status change(WindowRequestKind kind, F apply)
    {
        if (Status allowed = m_backend.request(m_label, kind); !allowed) return allowed;
        apply(m_backend.state(m_label));
        return {};
    }

    // Same gate as change(), then copies the chosen FakeWindow member through a pointer-to-member;
    // a failure becomes a failed Result of T.
    template <typename T>
    Result<T> read(WindowRequestKind kind, T FakeWindow::*field)
    {
        if (Status allowed = m_backend.request(m_label, kind); !allowed) return fail(allowed.error());
        return m_backend.state(m_label).*field;
    }

    // The monitor under the window's centre, else the primary one.
    std::optional<Monitor> monitor() const
    {
        const FakeWindow& state = m_backend.state(m_label);
        // A window at (100, 50) with outer size 800x600 has its centre at (500, 350).
        double x = state.position.x + state.outer_size.width / 2.0;
        double y = state.position.y + state.outer_size.height / 2.0;
        if (std::optional<Monitor> under = m_backend.monitor_containing(x, y)) return under;
        // No monitors at all gives none, which scale_factor turns into 1.0.
        if (m_backend.m_monitors.empty()) return std::nullopt;
        return m_backend.m_monitors.front();
    }

    FakeBackend& m_backend;
    std::string m_label;
};

class FakeBackend::TrayObject final : public BackendTray {
public:
    // Like WindowObject, keeps only the id; the FakeTray record lives in the backend's map.
    TrayObject(FakeBackend& backend, std::string id) : m_backend(backend), m_id(std::move(id)) {}
    // Unlike a window, a tray's record is erased with its object, so has_tray turns false
    // afterwards.
    ~TrayObject() override { m_backend.m_trays.erase(m_id); }

    // The icon, tooltip and title setters have no failure switch and always succeed.
    Status set_icon(const RgbaImage& icon) override
    {
        tray().icon = icon;
        return {};
    }
    Status set_tooltip(const std::string& tooltip) override
    {
        tray().tooltip = tooltip;
        return {};
    }
    Status set_title(const std::optional<std::string>& title) override
    {
        tray().title = title;
        return {};
    }
    Status set_item_text(const std::string& item_id, const std::string& text) override
    {
        Result<MenuEntry*> item = find(item_id);
        if (!item) return fail(item.error());
        (*item)->text = text;
        return {};
    }
    Status set_item_checked(const std::string& item_id, bool checked) override
    {
        Result<MenuEntry*> item = find(item_id);
        if (!item) return fail(item.error());
        (*item)->checked = checked;
        return {};
    }
    // Answers what the test set with set_tray_rect; none until then.
    Result<std::optional<Rect>> rect() override { return tray().rect; }

private:
    // Looks the record up by id on each call; at() throws if it is gone.
    FakeTray& tray() { return m_backend.m_trays.at(m_id); }

    // A tray without a menu and a menu lacking the id give the same error, naming both tray and
    // item.
    Result<MenuEntry*> find(const std::string& item_id)
    {
        MenuEntry* item = tray().menu ? find_menu_item(*tray().menu, item_id) : nullptr;
        if (item == nullptr) return fail("The menu of \"" + m_id + "\" has no item \"" + item_id + "\".");
        return item;
    }

    FakeBackend& m_backend;
    std::string m_id;
};

// --- Set-up and the loop.

FakeBackend::FakeBackend() : m_main_thread(std::this_thread::get_id()) {}
FakeBackend::~FakeBackend() = default;

// The reference thread is the one that constructed the fake; like any assert, the check is
// compiled out under NDEBUG.
void FakeBackend::assert_main_thread() const
{
    assert(std::this_thread::get_id() == m_main_thread && "the fake belongs to the main thread");
}

// Every event forwarded to the application passes through here, so attach must have run before any
// driver method.
BackendHost& FakeBackend::host()
{
    assert(m_host != nullptr && "the fake has no application yet");
    return *m_host;
}

void FakeBackend::attach(BackendHost& host)
{
    assert_main_thread();
    m_host = &host;
}

// Sets the flag under the mutex and notifies after releasing it, so a waiter that wakes does not
// block on the lock.
void FakeBackend::wake()
{
    {
        std::lock_guard lock(m_wake_mutex);
        m_woken = true;
    }
    m_wake_signal.notify_all();
}

// The flag is cleared before run_posted and the lock is not held while it runs, so a wake raised
// by posted work starts another round instead of being lost or deadlocking; returns once no wake
// is pending.
void FakeBackend::pump()
{
    assert_main_thread();
    while (true) {
        {
            std::lock_guard lock(m_wake_mutex);
            if (!m_woken) return;
            m_woken = false;
        }
        host().run_posted();
    }
}

// done is checked after each pump, so work already queued counts, and before the deadline, so a
// zero timeout still gives one full round.
bool FakeBackend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // What `done` watches may change on another thread without any work being posted, so the
    // wait between rounds is short.
    constexpr auto slice = std::chrono::milliseconds(1);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(m_wake_mutex);
        // Waking on m_woken cuts the slice short as soon as another thread posts work.
        m_wake_signal.wait_for(lock, slice, [this] { return m_woken; });
    }
}

// Blocks until woken or told to quit; quit is checked first, so work posted together with a quit
// is not run.
void FakeBackend::run_loop()
{
    assert_main_thread();
    while (true) {
        {
            std::unique_lock lock(m_wake_mutex);
            m_wake_signal.wait(lock, [this] { return m_woken || m_quit; });
            if (m_quit) return;
            m_woken = false;
        }
        host().run_posted();
    }
}

void FakeBackend::quit()
{
    {
        std::lock_guard lock(m_wake_mutex);
        m_quit = true;
    }
    m_wake_signal.notify_all();
}

// Only records the request for restart_requested(); nothing restarts.
void FakeBackend::restart_process() { m_restarted = true; }

// --- The screen.

void FakeBackend::set_monitors(std::vector<Monitor> monitors) { m_monitors = std::move(monitors); }
void FakeBackend::set_cursor_position(PhysicalPoint position) { m_cursor = position; }

// Bounds are half-open and list order decides: a monitor at x 0 with width 1920 holds 1919.5 but
// not 1920, so a point on a shared edge goes to the neighbour on the right.
std::optional<Monitor> FakeBackend::monitor_containing(double x, double y) const
{
    for (const Monitor& monitor : m_monitors) {
        if (x >= monitor.position.x && x < monitor.position.x + double(monitor.size.width) && y >= monitor.position.y &&
            y < monitor.position.y + double(monitor.size.height))
            return monitor;
    }
    return std::nullopt;
}

Result<std::optional<Monitor>> FakeBackend::primary_monitor()
{
    assert_main_thread();
    // Each screen query checks the armed failure first, then answers from the monitors and cursor
    // the test set.
    if (m_screen_failure) return fail(*m_screen_failure);
    // An empty list gives a successful answer of none, not a failure.
    if (m_monitors.empty()) return std::optional<Monitor>();
    return std::optional<Monitor>(m_monitors.front());
}

Result<std::optional<Monitor>> FakeBackend::monitor_from_point(double x, double y)
{
    assert_main_thread();
    if (m_screen_failure) return fail(*m_screen_failure);
    return monitor_containing(x, y);
}

Result<std::vector<Monitor>> FakeBackend::available_monitors()
{
    assert_main_thread();
    if (m_screen_failure) return fail(*m_screen_failure);
    return m_monitors;
}

Result<PhysicalPoint> FakeBackend::cursor_position()
{
    assert_main_thread();
    if (m_screen_failure) return fail(*m_screen_failure);
    return m_cursor;
}

// --- Windows.

FakeWindow& FakeBackend::state(const std::string& label) { return m_windows.at(label); }

bool FakeBackend::has_window(const std::string& label) const
{
    auto found = m_windows.find(label);
    return found != m_windows.end() && !found->second.destroyed;
}

const FakeWindow& FakeBackend::window(const std::string& label) const { return m_windows.at(label); }

std::vector<std::string> FakeBackend::window_labels() const { return m_window_order; }

// The kind is logged before the failure check, so failed requests appear in requests too; state()
// throws for an unknown label.
Status FakeBackend::request(const std::string& label, WindowRequestKind kind)
{
    assert_main_thread();
    state(label).requests.push_back(kind);
    auto failure = m_request_failures.find({label, kind});
    if (failure != m_request_failures.end()) return fail(failure->second);
    return {};
}

Result<std::unique_ptr<BackendWindow>> FakeBackend::create_window(const WindowSpec& spec)
{
    assert_main_thread();
    const std::string& label = spec.config.label;
    // A creation failure returns before any record exists, so the label does not appear in
    // window_labels.
    if (auto failure = m_creation_failures.find(label); failure != m_creation_failures.end())
        return fail(failure->second);

    FakeWindow window;
    window.spec = spec;
    window.opener_label = spec.opener ? spec.opener->opener_label() : std::string();
    // Starts on about:blank, which stays the url if the host refuses the first navigation.
    window.url = "about:blank";
    window.visible = spec.config.visible;
    // Focused only when the window is both visible and asked to take focus.
    window.focused = spec.config.visible && spec.config.focus;
    std::optional<Monitor> primary = m_monitors.empty() ? std::nullopt : std::optional<Monitor>(m_monitors.front());
    // Sizes and positions scale by the primary monitor's factor, 1.0 when there is none.
    double scale = primary ? primary->scale_factor : 1.0;
    // Only decorated windows get the frame set with set_window_frame.
    window.frame = spec.config.decorations ? m_window_frame : PhysicalSize{};
    // Width 800 and height 600 at scale 2 with a 20x30 frame give outer 1620x1230.
    window.outer_size = {to_pixels(spec.config.width, scale) + window.frame.width,
                         to_pixels(spec.config.height, scale) + window.frame.height};
    // An explicit position wins over centring; with neither, or centring without monitors, the
    // position stays default.
    if (spec.config.position) {
        window.position = {static_cast<int32_t>(std::lround(spec.config.position->x * scale)),
                           static_cast<int32_t>(std::lround(spec.config.position->y * scale))};
    } else if (spec.config.center && primary) {
        // Centres the outer size in the primary's work area: work area at (0, 25) sized 1920x1055
        // with outer 820x630 gives (550, 237), the division rounding toward zero.
        window.position = {primary->work_area_position.x + (static_cast<int32_t>(primary->work_area_size.width) -
                                                            static_cast<int32_t>(window.outer_size.width)) /
                                                               2,
                           primary->work_area_position.y + (static_cast<int32_t>(primary->work_area_size.height) -
                                                            static_cast<int32_t>(window.outer_size.height)) /
                                                               2};
    }
    // Rebuilding a label replaces its whole record, old requests and navigations included, but
    // keeps its first place in window_labels.
    m_windows.insert_or_assign(label, std::move(window));
    if (std::find(m_window_order.begin(), m_window_order.end(), label) == m_window_order.end())
        m_window_order.push_back(label);

    auto created = std::make_unique<WindowObject>(*this, label);
    // The first load of spec.url goes through the host like any navigation.
    navigate_page(label, spec.url, NavigationSource::Page);
    return std::unique_ptr<BackendWindow>(std::move(created));
}

// The host is asked first; the attempt is then logged with its answer even for a destroyed window,
// but url moves only for a live window that was allowed.
bool FakeBackend::navigate_page(const std::string& label, const std::string& url, NavigationSource source)
{
    bool allowed = host().navigation_requested(label, url, source);
    FakeWindow& window = state(label);
    window.navigations.push_back({url, allowed});
    if (allowed && !window.destroyed) window.url = url;
    return allowed;
}

// Unlike set_focus on the window object, this both changes state and tells the host, as a window
// system's own focus change would.
void FakeBackend::set_focused(const std::string& label, bool focused)
{
    assert_main_thread();
    state(label).focused = focused;
    WindowEvent event;
    event.kind = WindowEventKind::Focused;
    event.focused = focused;
    host().window_event(label, event);
}

void FakeBackend::resize(const std::string& label, PhysicalSize size)
{
    assert_main_thread();
    state(label).outer_size = size;
    WindowEvent event;
    event.kind = WindowEventKind::Resized;
    event.size = size;
    host().window_event(label, event);
}

// Minimising sends a Resized event with the stored outer size; the event itself does not say
// whether the window was minimised or restored.
void FakeBackend::set_minimized(const std::string& label, bool minimized)
{
    assert_main_thread();
    state(label).minimized = minimized;
    WindowEvent event;
    event.kind = WindowEventKind::Resized;
    event.size = state(label).outer_size;
    host().window_event(label, event);
}

void FakeBackend::request_close(const std::string& label)
{
    assert_main_thread();
    // Changes no state; what happens next is up to the host.
    host().close_requested(label);
}

void FakeBackend::set_visible(const std::string& label, bool visible)
{
    assert_main_thread();
    state(label).visible = visible;
}

void FakeBackend::web_process_ends(const std::string& label, WebProcessEnd end)
{
    assert_main_thread();
    (void)state(label);
    WindowEvent event;
    event.kind = WindowEventKind::WebProcessEnded;
    event.process_end = end;
    host().window_event(label, event);
}

void FakeBackend::load_page(const std::string& label, PageLoadPhase phase)
{
    assert_main_thread();
    // Reports the window's current url, so after a refused navigation the old page is the one
    // loaded.
    host().page_load(label, PageLoadEvent{phase, state(label).url});
}

bool FakeBackend::page_navigates(const std::string& label, const std::string& url, NavigationSource source)
{
    assert_main_thread();
    return navigate_page(label, url, source);
}

std::optional<std::string> FakeBackend::page_opens_window(const std::string& label, const std::string& url,
                                                          std::optional<LogicalSize> size,
                                                          std::optional<LogicalPosition> position)
{
    assert_main_thread();
    // The opener carries the requesting window's label, which create_window stores as opener_label
    // if the host builds the window with it.
    NewWindowRequest request{url, position, size, std::make_shared<FakeOpener>(label)};
    BackendWindow* created = host().new_window_requested(label, request);
    if (created == nullptr) return std::nullopt;
    // The web engine loads the requested page into the window it was given.
    std::string created_label = static_cast<WindowObject*>(created)->label();
    navigate_page(created_label, url, NavigationSource::Page);
    return created_label;
}

Result<ServedAsset> FakeBackend::request_asset(const std::string& path)
{
    assert_main_thread();
    return host().serve_asset(path);
}

// --- Commands.

size_t FakeBackend::invoke_command(const std::string& label, const std::string& page_url, std::string name,
                                   CommandArgs args)
{
    assert_main_thread();
    // The call number is the reply slot's index; slots are never removed, so numbers start at 0
    // and stay valid.
    size_t call = m_replies.size();
    m_replies.emplace_back();
    // The callback captures this and the slot index, so it may run later, for example on a pump
    // after another thread posts the answer, but must run on the main thread.
    host().command_invoked(label, page_url, std::move(name), std::move(args), [this, call](PageReply reply) {
        assert_main_thread();
        m_replies.at(call) = std::move(reply);
    });
    return call;
}

// Gives none until the reply arrives; at() throws for a number never handed out.
std::optional<PageReply> FakeBackend::command_reply(size_t call) const { return m_replies.at(call); }

Result<PageReply> FakeBackend::call_command(const std::string& label, const std::string& page_url, std::string name,
                                            CommandArgs args, std::chrono::milliseconds timeout)
{
    // The name is copied for the timeout message before being moved into the call.
    std::string shown = name;
    size_t call = invoke_command(label, page_url, std::move(name), std::move(args));
    if (!pump_until([&] { return m_replies.at(call).has_value(); }, timeout))
        return fail("The command " + shown + " got no reply in time.");
    return *m_replies.at(call);
}

// --- Menus, menu-bar items, keys, notifications.

Status FakeBackend::set_app_menu(const Menu& menu)
{
    assert_main_thread();
    // An armed failure leaves the previous menu in place.
    if (m_menu_failure) return fail(*m_menu_failure);
    m_app_menu = menu;
    return {};
}

void FakeBackend::choose_menu_item(const std::string& item_id)
{
    assert_main_thread();
    host().menu_chosen(item_id);
}

void FakeBackend::choose_quit()
{
    assert_main_thread();
    host().quit_chosen();
}

Result<std::unique_ptr<BackendTray>> FakeBackend::create_tray(const TrayIconConfig& config)
{
    assert_main_thread();
    if (m_tray_failure) return fail(*m_tray_failure);
    // A tray with an id already present replaces that record; the rect starts unset.
    m_trays.insert_or_assign(config.id, FakeTray{config.id, config.icon, config.icon_is_template, config.tooltip,
                                                 config.title, config.menu, config.menu_on_left_click, std::nullopt});
    return std::unique_ptr<BackendTray>(std::make_unique<TrayObject>(*this, config.id));
}

bool FakeBackend::has_tray(const std::string& id) const { return m_trays.contains(id); }
const FakeTray& FakeBackend::tray(const std::string& id) const { return m_trays.at(id); }

void FakeBackend::set_tray_rect(const std::string& id, std::optional<Rect> rect) { m_trays.at(id).rect = rect; }

void FakeBackend::choose_tray_menu_item(const std::string& tray_id, const std::string& item_id)
{
    assert_main_thread();
    host().tray_menu_chosen(tray_id, item_id);
}

void FakeBackend::tray_icon_event(TrayIconEvent event)
{
    assert_main_thread();
    host().tray_icon_event(event);
}

Status FakeBackend::show_notification(const Notification& notification)
{
    assert_main_thread();
    if (m_notification_failure) return fail(*m_notification_failure);
    m_notifications.push_back(notification);
    return {};
}

void FakeBackend::register_shortcut(const Shortcut& shortcut, const std::string& description, ShortcutAnswer answer)
{
    assert_main_thread();
    // The description is stored even when the registration is deferred or fails, so
    // shortcut_description answers it either way.
    m_shortcut_descriptions[shortcut.text()] = description;
    if (m_defer_shortcut_answers) {
        m_deferred_shortcuts.emplace_back(shortcut, std::move(answer));
        return;
    }
    const std::string text = shortcut.text();
    // A failure armed for the text answers the error and leaves the shortcut out of m_shortcuts,
    // so press_shortcut ignores it.
    if (auto failure = m_shortcut_failures.find(text); failure != m_shortcut_failures.end()) {
        answer(failure->second);
        return;
    }
    m_shortcuts.push_back(text);
    // Success answers a binding with the same text and no other key.
    answer(ShortcutBinding{text, std::nullopt});
}

std::size_t FakeBackend::answer_deferred_shortcuts()
{
    assert_main_thread();
    // Takes the queue and turns deferral off during the replay, otherwise each register_shortcut
    // call would queue its shortcut again; the earlier setting is restored after.
    std::vector<std::pair<Shortcut, ShortcutAnswer>> deferred = std::exchange(m_deferred_shortcuts, {});
    const bool deferring = std::exchange(m_defer_shortcut_answers, false);
    for (auto& [shortcut, answer] : deferred)
        register_shortcut(shortcut, m_shortcut_descriptions[shortcut.text()], std::move(answer));
    m_defer_shortcut_answers = deferring;
    return deferred.size();
}

std::string FakeBackend::shortcut_description(const std::string& canonical_text) const
{
    auto found = m_shortcut_descriptions.find(canonical_text);
    return found == m_shortcut_descriptions.end() ? std::string() : found->second;
}

// Sends a Rebound event with the new binding, but m_shortcuts keeps the original text, so presses
// still name it.
bool FakeBackend::rebind_shortcut(const std::string& canonical_text, ShortcutBinding binding)
{
    assert_main_thread();
    if (std::find(m_shortcuts.begin(), m_shortcuts.end(), canonical_text) == m_shortcuts.end()) return false;
    host().shortcut_event(ShortcutEvent{canonical_text, ShortcutState::Rebound, std::move(binding)});
    return true;
}

Status FakeBackend::unregister_shortcut(const Shortcut& shortcut)
{
    assert_main_thread();
    // Always succeeds, also for a shortcut never registered; std::erase removes every copy of the
    // text.
    std::erase(m_shortcuts, shortcut.text());
    return {};
}

bool FakeBackend::press_shortcut(const std::string& canonical_text, ShortcutState state)
{
    assert_main_thread();
    if (std::find(m_shortcuts.begin(), m_shortcuts.end(), canonical_text) == m_shortcuts.end()) return false;
    host().shortcut_event(ShortcutEvent{canonical_text, state, std::nullopt});
    return true;
}

void FakeBackend::reopen()
{
    assert_main_thread();
    host().reopen();
}

// --- Failures.

void FakeBackend::fail_request(const std::string& label, WindowRequestKind kind, std::string error)
{
    // Keyed by label and kind, so only that request of that window fails; arming again replaces
    // the message.
    m_request_failures[{label, kind}] = std::move(error);
}

void FakeBackend::succeed_request(const std::string& label, WindowRequestKind kind)
{
    m_request_failures.erase({label, kind});
}

void FakeBackend::fail_window_creation(const std::string& label, std::string error)
{
    // The failure is not cleared by a failed build, so each later build of the label fails too.
    m_creation_failures[label] = std::move(error);
}

// These take a plain string, so once armed they stay armed, unlike the notification and screen
// switches.
void FakeBackend::fail_app_menu(std::string error) { m_menu_failure = std::move(error); }
void FakeBackend::fail_tray_creation(std::string error) { m_tray_failure = std::move(error); }

// Passing none lets notifications succeed again.
void FakeBackend::fail_notifications(std::optional<std::string> error) { m_notification_failure = std::move(error); }

void FakeBackend::fail_screen_queries(std::optional<std::string> error) { m_screen_failure = std::move(error); }

void FakeBackend::fail_shortcut(const std::string& canonical_text, std::string error)
{
    // A plain message is filed as ShortcutFailure::Taken.
    m_shortcut_failures[canonical_text] = ShortcutError{ShortcutFailure::Taken, std::move(error)};
}

void FakeBackend::fail_shortcut(const std::string& canonical_text, ShortcutError error)
{
    m_shortcut_failures[canonical_text] = std::move(error);
}

} // namespace tovan
