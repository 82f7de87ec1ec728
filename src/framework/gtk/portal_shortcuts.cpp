/*
 * Lets the program bind global keyboard shortcuts through the desktop portal's GlobalShortcuts
 * D-Bus interface and passes their presses, releases and rebinds to the report callback. On the
 * first bind, State probes for the portal: it opens a private bus connection, optionally registers
 * the application identifier, and then reads the interface's version property. Each registration
 * then gets a session of its own. A CreateSession request and its Response signal are followed by
 * a BindShortcuts request whose Response supplies the binding, and finish hands that binding or an
 * error to the caller's answer exactly once. Every asynchronous call, timeout and per-registration
 * subscription carries a heap Tag of weak pointers, so callbacks that arrive after the object or
 * registration is gone do nothing. The file also converts between Shortcut values and the portal's
 * trigger text in both directions.
 */
#include "framework/gtk/portal_shortcuts.h"

#include "base/linux/glib_ref.h"
#include "base/log.h"
#include "framework/gtk/desktop_portal.h"
#include "framework/gtk/desktop_notify.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <map>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tovan {

namespace {

constexpr const char* SHORTCUTS_INTERFACE = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* REQUEST_INTERFACE = "org.freedesktop.portal.Request";
constexpr const char* SESSION_INTERFACE = "org.freedesktop.portal.Session";
// The registry is called only when options.app_id is set (see attach); all four names address the
// same PORTAL_NAME peer.
constexpr const char* REGISTRY_INTERFACE = "org.freedesktop.host.portal.Registry";
// One call's limit; a portal that D-Bus starts for the call may take a moment.
constexpr int CALL_TIMEOUT_MS = 10000;

// Pairs the canonical key name used in Shortcut::key with the XKB keysym name that portal triggers
// use; portal_trigger maps canonical to xkb, and key_word accepts either name in any case.
struct KeyName {
    std::string_view canonical;
    std::string_view xkb;
};

// Only keys that are not letters, digits or function keys; those three kinds are built by rule in
// key_word and portal_trigger instead of being listed.
constexpr std::array KEY_NAMES{
    KeyName{"Space", "space"},
    KeyName{"Enter", "Return"},
    KeyName{"Tab", "Tab"},
    KeyName{"Backquote", "grave"},
    KeyName{"Minus", "minus"},
    KeyName{"Equal", "equal"},
    KeyName{"BracketLeft", "bracketleft"},
    KeyName{"BracketRight", "bracketright"},
    KeyName{"Backslash", "backslash"},
    KeyName{"Semicolon", "semicolon"},
    KeyName{"Quote", "apostrophe"},
    KeyName{"Comma", "comma"},
    KeyName{"Period", "period"},
    KeyName{"Slash", "slash"},
    KeyName{"ArrowUp", "Up"},
    KeyName{"ArrowDown", "Down"},
    KeyName{"ArrowLeft", "Left"},
    KeyName{"ArrowRight", "Right"},
    KeyName{"Home", "Home"},
    KeyName{"End", "End"},
    KeyName{"PageUp", "Page_Up"},
    KeyName{"PageDown", "Page_Down"},
    KeyName{"Insert", "Insert"},
    KeyName{"Delete", "Delete"},
};

// Other words desktops write keys with (Qt's, GTK's, XKB's older names), and the characters
// themselves; compared in lower case.
struct KeyAlias {
    // Kept in lower case, because key_word compares it with the lowered word as it stands.
    std::string_view alias;
    std::string_view canonical;
};

// Consulted only after KEY_NAMES found no match, so for example "Prior" lowers to "prior" and maps
// to PageUp.
constexpr std::array KEY_ALIASES{
    KeyAlias{"enter", "Enter"},   KeyAlias{"prior", "PageUp"},    KeyAlias{"pgup", "PageUp"},
    KeyAlias{"next", "PageDown"}, KeyAlias{"pgdown", "PageDown"}, KeyAlias{"ins", "Insert"},
    KeyAlias{"del", "Delete"},    KeyAlias{"`", "Backquote"},     KeyAlias{"-", "Minus"},
    KeyAlias{"=", "Equal"},       KeyAlias{"[", "BracketLeft"},   KeyAlias{"]", "BracketRight"},
    KeyAlias{"\\", "Backslash"},  KeyAlias{";", "Semicolon"},     KeyAlias{"'", "Quote"},
    KeyAlias{",", "Comma"},       KeyAlias{".", "Period"},        KeyAlias{"/", "Slash"},
};

// ASCII only and independent of locale: bytes outside A to Z, including UTF-8 sequences, pass
// through unchanged.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Strips only spaces and tabs, and returns a view into the caller's text, so that text must
// outlive the result.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// None for a word that is no modifier here (Num Lock among them).
std::optional<Modifier> modifier_word(std::string_view word)
{
    // For example " Ctrl " trims and lowers to "ctrl" and gives Control; "Primary" is GTK's
    // spelling of the same modifier.
    const std::string w = lower(trimmed(word));
    if (w == "ctrl" || w == "control" || w == "primary") return Modifier::Control;
    if (w == "alt" || w == "mod1") return Modifier::Alt;
    if (w == "shift") return Modifier::Shift;
    if (w == "super" || w == "logo" || w == "meta" || w == "mod4" || w == "win") return Modifier::Super;
    return std::nullopt;
}

// Maps one key word to its canonical name. For example "a" gives "KeyA", "7" gives "Digit7", "f12"
// gives "F12", "Page_Up" gives "PageUp" and "pgup" also gives "PageUp"; anything else gives none.
std::optional<std::string> key_word(std::string_view word)
{
    word = trimmed(word);
    // A single letter or digit is handled before lowering, so "a" and "A" both give KeyA.
    if (word.size() == 1) {
        char c = word[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z') return "Key" + std::string(1, c);
        if (c >= '0' && c <= '9') return "Digit" + std::string(1, c);
    }
    const std::string w = lower(word);
    // Accepts "f" plus one or two digits, with no leading zero. Tracing "f12": number goes 1, then
    // 12, all digits, within 1 to 24, so the result is "F12". "f0", "f01" and "f25" fall through
    // to the tables and match nothing.
    if (w.size() >= 2 && w.size() <= 3 && w[0] == 'f' && w[1] != '0') {
        int number = 0;
        bool digits = true;
        for (char c : std::string_view(w).substr(1)) {
            digits = digits && c >= '0' && c <= '9';
            number = number * 10 + (c - '0');
        }
        if (digits && number >= 1 && number <= 24) return "F" + std::to_string(number);
    }
    // Both names are lowered before comparing, so "up", "Up" and "arrowup" all give ArrowUp.
    for (const KeyName& name : KEY_NAMES) {
        if (w == lower(name.xkb) || w == lower(name.canonical)) return std::string(name.canonical);
    }
    for (const KeyAlias& alias : KEY_ALIASES) {
        if (w == alias.alias) return std::string(alias.canonical);
    }
    return std::nullopt;
}

// Returns false for a word that is not a modifier or for a modifier that is already present, so
// "CTRL+CTRL+a" is refused by shortcut_from_trigger.
bool add_modifier(Shortcut& shortcut, std::string_view word)
{
    std::optional<Modifier> modifier = modifier_word(word);
    if (!modifier || has_modifier(shortcut.modifiers, *modifier)) return false;
    shortcut.modifiers = shortcut.modifiers | *modifier;
    return true;
}

// Builds one {sv} dictionary entry from floating references, which the builder that receives the
// entry takes over.
GVariant* string_option(const char* key, const std::string& value)
{
    return g_variant_new_dict_entry(g_variant_new_string(key),
                                    g_variant_new_variant(g_variant_new_string(value.c_str())));
}

// A string option of a results dictionary; object paths count as strings.
std::optional<std::string> string_in(GVariant* dictionary, const char* key)
{
    // With no expected type the lookup returns a value of any type; adopt takes the full reference
    // that lookup returns. The string is copied into the optional before `value` is released.
    auto value = GLibRef<GVariant>::adopt(g_variant_lookup_value(dictionary, key, nullptr));
    if (!value) return std::nullopt;
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(value.get(), nullptr);
    return std::nullopt;
}

std::string error_text(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// How a portal's key description reads as a binding.
ShortcutBinding binding_from(const std::optional<std::string>& description, const std::string& asked)
{
    // A portal that names no key has bound the one asked for.
    if (!description) return ShortcutBinding{asked, std::nullopt};
    // A description that is blank after trimming means the desktop left the shortcut without a
    // key. A description that does not parse as a modifier plus key is kept as the portal wrote
    // it, with empty key text.
    if (trimmed(*description).empty()) return ShortcutBinding{"", std::string()};
    if (std::optional<Shortcut> key = shortcut_from_trigger(*description))
        return ShortcutBinding{key->text(), std::nullopt};
    return ShortcutBinding{"", *description};
}

} // namespace

// Builds the portal's trigger text from modifiers in the fixed order CTRL, ALT, SHIFT, LOGO, each
// followed by '+'. For example Control+Shift with KeyA gives "CTRL+SHIFT+a", Digit5 gives "5",
// ArrowUp gives "Up", and F5 stays "F5".
std::string portal_trigger(const Shortcut& shortcut)
{
    std::string out;
    for (auto [modifier, word] : {std::pair{Modifier::Control, "CTRL"}, std::pair{Modifier::Alt, "ALT"},
                                  std::pair{Modifier::Shift, "SHIFT"}, std::pair{Modifier::Super, "LOGO"}}) {
        if (has_modifier(shortcut.modifiers, modifier)) {
            out += word;
            out += '+';
        }
    }
    const std::string& key = shortcut.key;
    // Lowers the letter by arithmetic, which holds for the upper-case letters that key_word
    // produces ('A' becomes 'a').
    if (key.size() == 4 && key.starts_with("Key")) return out + static_cast<char>(key[3] - 'A' + 'a');
    if (key.size() == 6 && key.starts_with("Digit")) return out + key[5];
    for (const KeyName& name : KEY_NAMES) {
        if (name.canonical == key) return out + std::string(name.xkb);
    }
    // The function keys are named alike.
    return out + key;
}

// Reads either GTK accelerator form, such as "<Control><Shift>a", or a plus-joined form, such as
// "CTRL+SHIFT+a"; whatever follows the modifiers must be one key word.
std::optional<Shortcut> shortcut_from_trigger(std::string_view description)
{
    std::string_view rest = trimmed(description);
    Shortcut shortcut;
    if (rest.starts_with('<')) {
        while (rest.starts_with('<')) {
            // A '<' with no closing '>', or a bracketed word that is not a new modifier, rejects
            // the whole description.
            std::size_t close = rest.find('>');
            if (close == std::string_view::npos || !add_modifier(shortcut, rest.substr(1, close - 1)))
                return std::nullopt;
            rest.remove_prefix(close + 1);
        }
    } else {
        // Each '+'-separated word before the last must be a new modifier; "Shift+" leaves an empty
        // key word and is rejected at key_word.
        for (std::size_t plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
            if (!add_modifier(shortcut, rest.substr(0, plus))) return std::nullopt;
            rest.remove_prefix(plus + 1);
        }
    }
    std::optional<std::string> key = key_word(rest);
    // A key with no modifier, such as a bare "a", is not accepted as a shortcut.
    if (!key || shortcut.modifiers == 0) return std::nullopt;
    shortcut.key = std::move(*key);
    return shortcut;
}

// One registration's way through the portal.
struct PortalRegistration {
    // WaitingForPortal lasts until the probe ends; CreatingSession and Binding last while their
    // request is open; Bound follows a successful BindShortcuts answer; Gone follows a failure or
    // unbind, and callbacks then ignore the registration.
    enum class Step { WaitingForPortal, CreatingSession, Binding, Bound, Gone };

    Shortcut shortcut;
    std::string id; // the canonical text, also the shortcut's id at the portal
    std::string description;
    ShortcutAnswer answer; // until answered
    Step step = Step::WaitingForPortal;
    // Path of the request whose Response is awaited; it is cleared when that Response arrives.
    std::string request_path;
    // GLib subscription id, where 0 means none; finish treats a nonzero value as a request that is
    // still open.
    guint request_subscription = 0;
    // Predicted from the session token before CreateSession, and replaced by the portal's
    // session_handle if the two differ.
    std::string session_path;
    guint closed_subscription = 0;
    // GLib source id of the answer-limit timeout, or 0 when the timeout is not armed.
    guint deadline = 0;
    // Whether the last reported event was a press; it lets repeated Activated signals, and a
    // Deactivated with no press before it, be dropped.
    bool held = false;
};

// Held strongly by PortalShortcuts::m_state; callbacks reach it through weak pointers and lock it
// only while they run.
struct PortalShortcuts::State : std::enable_shared_from_this<PortalShortcuts::State> {
    enum class Probe { NotStarted, Running, Available, Unavailable };

    // What an asynchronous call or a subscription comes back to; it reaches nothing once the
    // object or the registration has gone.
    struct Tag {
        std::weak_ptr<State> state;
        std::weak_ptr<PortalRegistration> registration;
    };

    PortalShortcutsOptions options;
    Report report;
    // Cancelled in the destructor. Pending calls still run their callbacks, which free their tags,
    // but by then the weak state can no longer be locked.
    GLibRef<GCancellable> cancellable = GLibRef<GCancellable>::adopt(g_cancellable_new());
    // The private connection, null until attach; forget, close_object and finish check it before
    // touching the bus.
    GLibRef<GDBusConnection> bus;
    std::string sender; // the connection's unique name as request paths spell it
    // The three portal-wide signal subscriptions, made with a raw `this` and no destroy notify,
    // and removed in the destructor.
    std::vector<guint> signal_subscriptions;
    Probe probe = Probe::NotStarted;
    // Once the probe ends Unavailable the state stays that way, and bind fails each later
    // registration at once with this message.
    std::string unavailable;
    unsigned next_token = 0;
    // One entry per canonical shortcut text; bind refuses a second registration of the same text.
    std::map<std::string, std::shared_ptr<PortalRegistration>> registrations;
    // Registrations that failed while a request was open: a session that the portal still
    // makes for them is closed when its answer comes.
    std::vector<std::shared_ptr<PortalRegistration>> abandoned;

    // Pending answers are dropped without being called. Subscriptions go before the connection
    // closes, so no callback reaches a half-destroyed State.
    ~State()
    {
        g_cancellable_cancel(cancellable.get());
        for (auto& [id, registration] : registrations) forget(*registration);
        for (auto& registration : abandoned) forget(*registration);
        if (bus) {
            for (guint subscription : signal_subscriptions)
                g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
            // The portal ends the sessions of a peer that leaves the bus.
            g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
        }
    }

    // Ownership passes to GLib or to the callback; the probe steps pass no registration.
    gpointer tag(const std::shared_ptr<PortalRegistration>& registration = nullptr)
    {
        return new Tag{weak_from_this(), registration};
    }

    static void free_tag(gpointer data) { delete static_cast<Tag*>(data); }

    // The registration's subscriptions and deadline go; nothing of it reaches the portal.
    void forget(PortalRegistration& registration)
    {
        // Clears only local hooks; requests and sessions at the portal are closed separately by
        // unbind or finish.
        if (registration.deadline != 0) g_source_remove(registration.deadline);
        registration.deadline = 0;
        if (bus && registration.request_subscription != 0)
            g_dbus_connection_signal_unsubscribe(bus.get(), registration.request_subscription);
        registration.request_subscription = 0;
        if (bus && registration.closed_subscription != 0)
            g_dbus_connection_signal_unsubscribe(bus.get(), registration.closed_subscription);
        registration.closed_subscription = 0;
    }

    // Combines the process id with a per-object counter, so for pid 4242 the first call gives
    // "tovan4242_1".
    std::string token() { return "tovan" + std::to_string(::getpid()) + "_" + std::to_string(++next_token); }

    // The call is sent without a cancellable and without a reply handler, so any error from Close
    // goes unseen.
    void close_object(const std::string& path, const char* interface)
    {
        if (!bus || path.empty()) return;
        g_dbus_connection_call(bus.get(), PORTAL_NAME, path.c_str(), interface, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr, nullptr);
    }

    // --- Registrations.

    void bind(const Shortcut& shortcut, const std::string& description, ShortcutAnswer answer)
    {
        auto registration = std::make_shared<PortalRegistration>();
        registration->shortcut = shortcut;
        registration->id = shortcut.text();
        registration->description = description;
        registration->answer = std::move(answer);
        // The new answer is moved out and refused at once, and the existing registration is left
        // untouched.
        if (registrations.contains(registration->id)) {
            ShortcutAnswer refuse = std::move(registration->answer);
            refuse(ShortcutError{ShortcutFailure::Refused,
                                 "The shortcut " + registration->id + " is already registered."});
            return;
        }
        registrations[registration->id] = registration;
        // Clamped to at least 1, so a zero or negative answer_limit still arms a timeout; the
        // count is used as milliseconds.
        const auto limit =
            static_cast<guint>(std::max<std::chrono::milliseconds::rep>(options.answer_limit.count(), 1));
        registration->deadline =
            g_timeout_add_full(G_PRIORITY_DEFAULT, limit, deadline_passed, tag(registration), free_tag);
        switch (probe) {
        case Probe::NotStarted:
            start_probe();
            break;
        // The registration stays in WaitingForPortal until probe_done picks it up.
        case Probe::Running:
            break;
        case Probe::Available:
            create_session(registration);
            break;
        case Probe::Unavailable:
            finish(registration, ShortcutError{ShortcutFailure::Unsupported, unavailable});
            break;
        }
    }

    // Answers the registration. A failed one leaves the portal: its open request is withdrawn and
    // its session closed, and it waits among the abandoned for a session made after all.
    void finish(const std::shared_ptr<PortalRegistration>& registration, ShortcutRegistration outcome)
    {
        // Disarms the deadline first, so a timeout can never answer a registration a second time.
        if (registration->deadline != 0) g_source_remove(registration->deadline);
        registration->deadline = 0;
        if (!outcome.ok()) {
            // Erases the map entry only when it still holds this registration, since an unbind and
            // a new bind may have put a different one under the same id.
            if (auto found = registrations.find(registration->id);
                found != registrations.end() && found->second == registration)
                registrations.erase(found);
            // Taken before the request is closed, because it decides whether a late Response must
            // still be handled.
            const bool request_open = registration->request_subscription != 0;
            close_object(registration->request_path, REQUEST_INTERFACE);
            // Before CreatingSession no session path exists, so only a registration that went
            // further has a session to close.
            if (registration->step != PortalRegistration::Step::WaitingForPortal)
                close_object(registration->session_path, SESSION_INTERFACE);
            registration->step = PortalRegistration::Step::Gone;
            // The Closed watch goes now, but the request subscription stays, so that answered can
            // close a session the portal makes anyway.
            if (bus && registration->closed_subscription != 0)
                g_dbus_connection_signal_unsubscribe(bus.get(), registration->closed_subscription);
            registration->closed_subscription = 0;
            // A strong reference here keeps the registration alive for the weak tag of its request
            // subscription; answered removes it again.
            if (request_open) abandoned.push_back(registration);
        } else {
            registration->step = PortalRegistration::Step::Bound;
        }
        // Exchanging the answer for an empty one makes it one-shot: any later finish finds nothing
        // to call.
        if (ShortcutAnswer answer = std::exchange(registration->answer, {})) answer(std::move(outcome));
    }

    // Leaves `status` untouched when the id is registered.
    void unbind(const std::string& id, Status& status)
    {
        auto found = registrations.find(id);
        if (found == registrations.end()) {
            status = fail("The shortcut " + id + " is not registered.");
            return;
        }
        std::shared_ptr<PortalRegistration> registration = found->second;
        registrations.erase(found);
        forget(*registration);
        // A bound registration has a session to close; a pending one has its open request
        // withdrawn instead.
        if (registration->step == PortalRegistration::Step::Bound)
            close_object(registration->session_path, SESSION_INTERFACE);
        else if (registration->step != PortalRegistration::Step::Gone)
            close_object(registration->request_path, REQUEST_INTERFACE);
        registration->step = PortalRegistration::Step::Gone;
        if (ShortcutAnswer answer = std::exchange(registration->answer, {}))
            answer(ShortcutError{ShortcutFailure::Refused,
                                 "The shortcut " + id + " was unregistered before the desktop answered."});
    }

    // The deadline is zeroed before finish runs, because GLib removes this source itself after
    // G_SOURCE_REMOVE and finish must not remove it a second time.
    static gboolean deadline_passed(gpointer data)
    {
        auto* tag = static_cast<Tag*>(data);
        std::shared_ptr<State> state = tag->state.lock();
        std::shared_ptr<PortalRegistration> registration = tag->registration.lock();
        if (state && registration) {
            registration->deadline = 0;
            state->finish(registration,
                          ShortcutError{ShortcutFailure::NoAnswer,
                                        "The desktop portal did not bind the shortcut " + registration->id +
                                            " within " + std::to_string(state->options.answer_limit.count()) + " ms."});
        }
        return G_SOURCE_REMOVE;
    }

    // --- Is there a portal with the interface?

    void start_probe()
    {
        probe = Probe::Running;
        // A bus_address in the options is used as given; otherwise the session bus must be
        // configured and its address looked up.
        if (options.bus_address.empty() && !session_bus_configured()) {
            probe_done(Probe::Unavailable, "there is no session bus");
            return;
        }
        g_autoptr(GError) error = nullptr;
        // Both branches return newly allocated text, which g_autofree releases.
        g_autofree gchar* address = options.bus_address.empty()
                                        ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                                        : g_strdup(options.bus_address.c_str());
        if (!address) {
            probe_done(Probe::Unavailable, "the session bus has no address (" + error_text(error) + ")");
            return;
        }
        // A connection of its own: newer portals tie the application's identifier to the first
        // connection that asks, before it asks anything else.
        g_dbus_connection_new_for_address(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable.get(), connected, tag());
    }

    static void connected(GObject*, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<Tag> tag(static_cast<Tag*>(data));
        g_autoptr(GError) error = nullptr;
        auto bus = GLibRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_finish(result, &error));
        std::shared_ptr<State> state = tag->state.lock();
        // When the state has gone, the new connection is dropped with `bus` at return.
        if (!state) return;
        if (!bus) {
            state->probe_done(Probe::Unavailable, "the session bus cannot be reached (" + error_text(error) + ")");
            return;
        }
        state->attach(std::move(bus));
    }

    void attach(GLibRef<GDBusConnection> connection)
    {
        bus = std::move(connection);
        sender = g_dbus_connection_get_unique_name(bus.get());
        // Turns a unique name into the form used in request and session paths, so ":1.42" becomes
        // "1_42".
        if (sender.starts_with(':')) sender.erase(0, 1);
        for (char& c : sender) {
            if (c == '.') c = '_';
        }
        // Subscribed before any request, for every session at PORTAL_PATH; bound_registration and
        // shortcuts_changed do the filtering by session.
        for (const char* member : {"Activated", "Deactivated", "ShortcutsChanged"}) {
            signal_subscriptions.push_back(
                g_dbus_connection_signal_subscribe(bus.get(), PORTAL_NAME, SHORTCUTS_INTERFACE, member, PORTAL_PATH,
                                                   nullptr, G_DBUS_SIGNAL_FLAGS_NONE, shortcut_signal, this, nullptr));
        }
        if (options.app_id.empty()) {
            check_interface();
            return;
        }
        // Register takes an options dictionary, which is sent empty here.
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
        g_dbus_connection_call(bus.get(), PORTAL_NAME, PORTAL_PATH, REGISTRY_INTERFACE, "Register",
                               g_variant_new("(sa{sv})", options.app_id.c_str(), &none), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, cancellable.get(), app_registered, tag());
    }

    // Portals without the registry know the application some other way.
    static void app_registered(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<Tag> tag(static_cast<Tag*>(data));
        g_autoptr(GError) error = nullptr;
        auto reply = GLibRef<GVariant>::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        // The reply and any error are ignored, and the probe goes on to check_interface either
        // way.
        if (std::shared_ptr<State> state = tag->state.lock()) state->check_interface();
    }

    void check_interface()
    {
        // Any failure to read the version property, other than a timeout, counts as the interface
        // being absent.
        g_dbus_connection_call(bus.get(), PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", SHORTCUTS_INTERFACE, "version"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, cancellable.get(), interface_checked, tag());
    }

    static void interface_checked(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<Tag> tag(static_cast<Tag*>(data));
        g_autoptr(GError) error = nullptr;
        auto reply = GLibRef<GVariant>::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        std::shared_ptr<State> state = tag->state.lock();
        if (!state) return;
        if (!error) {
            state->probe_done(Probe::Available, "");
            return;
        }
        const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        std::string message = error_text(error);
        if (timed_out) {
            // Not known either way: the waiting registrations fail, and the next one asks again.
            state->probe_done(Probe::NotStarted, "the desktop portal did not answer (" + message + ")");
            return;
        }
        state->probe_done(Probe::Unavailable,
                          "the desktop portal offers no GlobalShortcuts interface (" + message + ")");
    }

    // NotStarted fails the waiting registrations with NoAnswer but leaves the probe to be run
    // again by the next bind.
    void probe_done(Probe outcome, const std::string& message)
    {
        probe = outcome;
        if (outcome == Probe::Unavailable) {
            unavailable = "This desktop session lets no application use global keys: " + message + ".";
            log_line(LogLevel::Warning, log_prefix::shell, "no global keys: " + message);
        }
        // Collected first because finish erases entries from `registrations`, which would break
        // iteration over the map.
        std::vector<std::shared_ptr<PortalRegistration>> waiting;
        for (auto& [id, registration] : registrations) {
            if (registration->step == PortalRegistration::Step::WaitingForPortal) waiting.push_back(registration);
        }
        for (const auto& registration : waiting) {
            // Checked again because an answer called earlier in this loop may have bound or
            // unbound shortcuts.
            if (registration->step != PortalRegistration::Step::WaitingForPortal) continue;
            if (outcome == Probe::Available)
                create_session(registration);
            else if (outcome == Probe::Unavailable)
                finish(registration, ShortcutError{ShortcutFailure::Unsupported, unavailable});
            else
                finish(registration,
                       ShortcutError{ShortcutFailure::NoAnswer,
                                     "The shortcut " + registration->id + " was not registered: " + message + "."});
        }
    }

    // --- Requests and their answers.

    // Subscribed before the call, so that no answer comes before anyone listens.
    void await_response(const std::shared_ptr<PortalRegistration>& registration, const std::string& path)
    {
        // Replaces any earlier subscription, since request_made may learn that the portal chose a
        // different request path.
        if (registration->request_subscription != 0)
            g_dbus_connection_signal_unsubscribe(bus.get(), registration->request_subscription);
        registration->request_path = path;
        registration->request_subscription = g_dbus_connection_signal_subscribe(
            bus.get(), PORTAL_NAME, REQUEST_INTERFACE, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            request_answered, tag(registration), free_tag);
    }

    // For example, sender "1_42" and token "tovan4242_3" give PORTAL_PATH +
    // "/request/1_42/tovan4242_3".
    std::string request_path_for(const std::string& token) const
    {
        return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
    }

    // Uses two tokens: one names the request and one names the session, so both paths are known
    // before the call is made.
    void create_session(const std::shared_ptr<PortalRegistration>& registration)
    {
        registration->step = PortalRegistration::Step::CreatingSession;
        const std::string request_token = token();
        const std::string session_token = token();
        registration->session_path = std::string(PORTAL_PATH) + "/session/" + sender + "/" + session_token;
        // The session watch and the Response subscription both exist before CreateSession is sent.
        watch_session(registration);
        await_response(registration, request_path_for(request_token));
        GVariantBuilder tokens;
        g_variant_builder_init(&tokens, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add_value(&tokens, string_option("handle_token", request_token));
        g_variant_builder_add_value(&tokens, string_option("session_handle_token", session_token));
        g_dbus_connection_call(bus.get(), PORTAL_NAME, PORTAL_PATH, SHORTCUTS_INTERFACE, "CreateSession",
                               g_variant_new("(a{sv})", &tokens), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                               CALL_TIMEOUT_MS, cancellable.get(), request_made, tag(registration));
    }

    void watch_session(const std::shared_ptr<PortalRegistration>& registration)
    {
        if (registration->closed_subscription != 0)
            g_dbus_connection_signal_unsubscribe(bus.get(), registration->closed_subscription);
        registration->closed_subscription = g_dbus_connection_signal_subscribe(
            bus.get(), PORTAL_NAME, SESSION_INTERFACE, "Closed", registration->session_path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, session_closed, tag(registration), free_tag);
    }

    // Binds exactly one shortcut per session, under the registration's id, with an empty parent
    // window string.
    void bind_shortcut(const std::shared_ptr<PortalRegistration>& registration)
    {
        registration->step = PortalRegistration::Step::Binding;
        const std::string request_token = token();
        await_response(registration, request_path_for(request_token));
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add_value(&properties, string_option("description", registration->description));
        g_variant_builder_add_value(&properties,
                                    string_option("preferred_trigger", portal_trigger(registration->shortcut)));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(sa{sv})", registration->id.c_str(), &properties);
        GVariantBuilder tokens;
        g_variant_builder_init(&tokens, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add_value(&tokens, string_option("handle_token", request_token));
        g_dbus_connection_call(
            bus.get(), PORTAL_NAME, PORTAL_PATH, SHORTCUTS_INTERFACE, "BindShortcuts",
            g_variant_new("(oa(sa{sv})sa{sv})", registration->session_path.c_str(), &shortcuts, "", &tokens),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, cancellable.get(), request_made,
            tag(registration));
    }

    // The call's own answer names the request; portals older than handle tokens pick the path.
    static void request_made(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<Tag> tag(static_cast<Tag*>(data));
        g_autoptr(GError) error = nullptr;
        auto reply = GLibRef<GVariant>::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        std::shared_ptr<State> state = tag->state.lock();
        std::shared_ptr<PortalRegistration> registration = tag->registration.lock();
        // A registration that is already Gone is ignored, whatever the call's outcome.
        if (!state || !registration || registration->step == PortalRegistration::Step::Gone) return;
        if (!reply) {
            const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            std::string message =
                "The desktop portal refused the shortcut " + registration->id + ": " + error_text(error);
            state->finish(registration,
                          ShortcutError{timed_out ? ShortcutFailure::NoAnswer : ShortcutFailure::Refused, message});
            return;
        }
        const gchar* path = nullptr;
        g_variant_get(reply.get(), "(&o)", &path);
        // Resubscribes only when the returned path differs from the predicted one.
        if (path && registration->request_path != path) state->await_response(registration, path);
    }

    static void request_answered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data)
    {
        auto* tag = static_cast<Tag*>(data);
        std::shared_ptr<State> state = tag->state.lock();
        std::shared_ptr<PortalRegistration> registration = tag->registration.lock();
        if (!state || !registration || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 response = 0;
        GVariant* results = nullptr;
        // The @ format gives `results` as a new reference, which `held` releases.
        g_variant_get(parameters, "(u@a{sv})", &response, &results);
        auto held = GLibRef<GVariant>::adopt(results);
        state->answered(registration, response, results);
    }

    void answered(const std::shared_ptr<PortalRegistration>& registration, guint32 response, GVariant* results)
    {
        // The answer ends the request: `registration` (and the tag of this subscription) may go.
        if (registration->request_subscription != 0)
            g_dbus_connection_signal_unsubscribe(bus.get(), registration->request_subscription);
        registration->request_subscription = 0;
        registration->request_path.clear();
        // Reached only for abandoned registrations, whose request subscription was kept for this
        // purpose.
        if (registration->step == PortalRegistration::Step::Gone) {
            // Too late for the caller: a session made after all is closed again.
            if (std::optional<std::string> session = string_in(results, "session_handle"))
                close_object(*session, SESSION_INTERFACE);
            std::erase(abandoned, registration);
            return;
        }
        if (registration->step == PortalRegistration::Step::CreatingSession) {
            std::optional<std::string> session = string_in(results, "session_handle");
            // Response 0 is success, and a session handle is also required before binding can go
            // on.
            if (response != 0 || !session) {
                finish(registration, ShortcutError{ShortcutFailure::Refused,
                                                   "The desktop portal made no shortcut session (response " +
                                                       std::to_string(response) + ")."});
                return;
            }
            if (*session != registration->session_path) {
                registration->session_path = *session;
                watch_session(registration);
            }
            bind_shortcut(registration);
            return;
        }
        // Any other step ignores the answer.
        if (registration->step != PortalRegistration::Step::Binding) return;
        if (response != 0) {
            // Response 1 is read as the user turning the shortcut down; any other nonzero value as
            // the portal ending the interaction.
            finish(registration, ShortcutError{ShortcutFailure::Refused,
                                               response == 1 ? "The shortcut " + registration->id + " was turned down."
                                                             : "The desktop portal ended the binding of the shortcut " +
                                                                   registration->id + "."});
            return;
        }
        std::optional<ShortcutBinding> binding = bound_in(results, registration->id);
        if (!binding) {
            finish(registration,
                   ShortcutError{ShortcutFailure::Refused,
                                 "The desktop portal bound no key to the shortcut " + registration->id + "."});
            return;
        }
        finish(registration, std::move(*binding));
    }

    // The binding of shortcut `id` in a list of bound shortcuts (a results dictionary's
    // "shortcuts", or a signal's list); none when the list does not hold it.
    static std::optional<ShortcutBinding> binding_in_list(GVariant* list, const std::string& id)
    {
        // The first matching entry wins; the loop still runs to the end so each properties value
        // is released.
        if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE("a(sa{sv})"))) return std::nullopt;
        std::optional<ShortcutBinding> binding;
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        const gchar* shortcut_id = nullptr;
        GVariant* properties = nullptr;
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &shortcut_id, &properties)) {
            auto held = GLibRef<GVariant>::adopt(properties);
            if (!binding && id == shortcut_id) binding = binding_from(string_in(properties, "trigger_description"), id);
        }
        return binding;
    }

    static std::optional<ShortcutBinding> bound_in(GVariant* results, const std::string& id)
    {
        // Returns null when "shortcuts" is missing or has a different type, and binding_in_list
        // then gives none.
        auto list = GLibRef<GVariant>::adopt(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
        return binding_in_list(list.get(), id);
    }

    // --- What the desktop reports.

    std::shared_ptr<PortalRegistration> bound_registration(const char* session, const char* id)
    {
        // Matches only a Bound registration in the same session, so signals about other sessions
        // or other applications fall through.
        auto found = registrations.find(id);
        if (found == registrations.end() || found->second->step != PortalRegistration::Step::Bound ||
            found->second->session_path != session)
            return nullptr;
        return found->second;
    }

    static void shortcut_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                                GVariant* parameters, gpointer data)
    {
        // The subscriptions go with the state, so `data` is alive here.
        std::shared_ptr<State> state = static_cast<State*>(data)->shared_from_this();
        const std::string_view name = member;
        if (name == "ShortcutsChanged") {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
            const gchar* session = nullptr;
            GVariant* list = nullptr;
            g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &list);
            auto held = GLibRef<GVariant>::adopt(list);
            state->shortcuts_changed(session, list);
            return;
        }
        // Activated and Deactivated share this signature: session, id, timestamp and details.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        guint64 timestamp = 0;
        GVariant* details = nullptr;
        g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &details);
        auto held = GLibRef<GVariant>::adopt(details);
        std::shared_ptr<PortalRegistration> registration = state->bound_registration(session, id);
        if (!registration) return;
        // Like a grab, a key held down reports one press, and a release only after a press.
        const bool pressed = name == "Activated";
        // A second Activated while the key is held is dropped, as is a Deactivated when no press
        // was reported.
        if (registration->held == pressed) return;
        registration->held = pressed;
        state->report(
            ShortcutEvent{registration->id, pressed ? ShortcutState::Pressed : ShortcutState::Released, std::nullopt});
    }

    // Collected before reporting because report may bind or unbind, which would change
    // `registrations` during the loop.
    void shortcuts_changed(const char* session, GVariant* list)
    {
        std::vector<std::pair<std::string, ShortcutBinding>> changes;
        for (auto& [id, registration] : registrations) {
            if (registration->step != PortalRegistration::Step::Bound || registration->session_path != session)
                continue;
            if (std::optional<ShortcutBinding> binding = binding_in_list(list, id))
                changes.emplace_back(id, std::move(*binding));
        }
        for (auto& [id, binding] : changes) report(ShortcutEvent{id, ShortcutState::Rebound, std::move(binding)});
    }

    // The desktop ended the session: no key reaches the registration any more.
    static void session_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                               gpointer data)
    {
        auto* tag = static_cast<Tag*>(data);
        std::shared_ptr<State> state = tag->state.lock();
        std::shared_ptr<PortalRegistration> registration = tag->registration.lock();
        if (!state || !registration || registration->step == PortalRegistration::Step::Gone) return;
        // A session that closes before binding completes fails the registration.
        if (registration->step != PortalRegistration::Step::Bound) {
            state->finish(registration, ShortcutError{ShortcutFailure::Refused,
                                                      "The desktop portal closed the session of the shortcut " +
                                                          registration->id + "."});
            return;
        }
        // The registration stays Bound in its dead session; the empty binding tells the caller
        // that the shortcut has no key any more.
        registration->held = false;
        state->report(ShortcutEvent{registration->id, ShortcutState::Rebound, ShortcutBinding{"", std::string()}});
    }
};

// Options and report are set right after State is made, before any bind can use them.
PortalShortcuts::PortalShortcuts(PortalShortcutsOptions options, Report report) : m_state(std::make_shared<State>())
{
    m_state->options = std::move(options);
    m_state->report = std::move(report);
}

PortalShortcuts::~PortalShortcuts() = default;

void PortalShortcuts::bind(const Shortcut& shortcut, const std::string& description, ShortcutAnswer answer)
{
    m_state->bind(shortcut, description, std::move(answer));
}

// The registration is found by its canonical text, the same key that bind stored it under.
Status PortalShortcuts::unbind(const Shortcut& shortcut)
{
    Status status;
    m_state->unbind(shortcut.text(), status);
    return status;
}

} // namespace tovan
