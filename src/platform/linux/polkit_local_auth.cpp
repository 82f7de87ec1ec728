#include <polkit/polkit.h>
#include <unistd.h>

#include <memory>

#include "base/thread.h"
#include "platform/linux/gio_calls.h"
#include "platform/linux/linux_platform.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;

constexpr const char* AUTHORITY_NAME = "org.freedesktop.PolicyKit1";
constexpr const char* AUTHORITY_PATH = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* AUTHORITY_INTERFACE = "org.freedesktop.PolicyKit1.Authority";
// Connecting to the system bus and hearing from the authority (which the bus may start first).
constexpr auto PROBE_LIMIT = 3s;
// The reason goes to the authority as this detail. The authority takes details only from
// trusted callers (uid 0 or the action's owner) and refuses the whole check otherwise, so other
// callers send none and the agent shows the action's own message.
constexpr const char* REASON_DETAIL = "reason";

// Whether a polkit authority answers on the system bus.
bool authority_answers()
{
    Result<GDBusConnection*> bus = connect_bus(BusKind::System, PROBE_LIMIT);
    if (!bus) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        *bus, AUTHORITY_NAME, AUTHORITY_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", AUTHORITY_INTERFACE, "BackendName"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::chrono::milliseconds(PROBE_LIMIT).count()), nullptr, &error);
    g_object_unref(*bus);
    if (reply == nullptr) {
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// One check of the authority, on a thread of its own; the prompt's cancellable withdraws it.
class PolkitPrompt final : public LocalAuthPrompt {
public:
    PolkitPrompt() : m_cancellable(g_cancellable_new()) {}
    ~PolkitPrompt() override { g_object_unref(m_cancellable); }
    PolkitPrompt(const PolkitPrompt&) = delete;
    PolkitPrompt& operator=(const PolkitPrompt&) = delete;

    void invalidate() override { g_cancellable_cancel(m_cancellable); }
    GCancellable* cancellable() const { return m_cancellable; }

private:
    GCancellable* m_cancellable;
};

struct CheckWait {
    bool done = false;
    PolkitAuthority* authority = nullptr;
    PolkitAuthorizationResult* result = nullptr;
    GError* error = nullptr;
};

void authority_ready(GObject*, GAsyncResult* result, gpointer data)
{
    auto* wait = static_cast<CheckWait*>(data);
    wait->authority = polkit_authority_get_finish(result, &wait->error);
    wait->done = true;
}

void check_done(GObject* authority, GAsyncResult* result, gpointer data)
{
    auto* wait = static_cast<CheckWait*>(data);
    wait->result = polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(authority), result, &wait->error);
    wait->done = true;
}

LocalAuthReply reply_of(const CheckWait& wait)
{
    if (wait.result == nullptr) {
        bool cancelled = g_error_matches(wait.error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        return cancelled ? LocalAuthReply::Cancelled : LocalAuthReply::Failed;
    }
    if (polkit_authorization_result_get_is_authorized(wait.result)) return LocalAuthReply::Passed;
    if (polkit_authorization_result_get_dismissed(wait.result)) return LocalAuthReply::Cancelled;
    return LocalAuthReply::Failed;
}

// The check itself. Its waits end when the prompt is withdrawn (its cancellable), which the
// caller does once its own deadline has passed.
LocalAuthReply run_check(const std::string& action_id, const std::string& reason, GCancellable* cancellable)
{
    CheckWait wait;
    BoundedGioCall call(std::nullopt);
    polkit_authority_get_async(cancellable, authority_ready, &wait);
    call.run_until(wait.done);
    if (wait.authority == nullptr) {
        LocalAuthReply reply = reply_of(wait);
        g_clear_error(&wait.error);
        return reply;
    }
    PolkitAuthority* authority = wait.authority;
    wait.done = false;
    PolkitSubject* subject = polkit_unix_process_new_for_owner(::getpid(), 0, ::getuid());
    PolkitDetails* details = polkit_details_new();
    if (::geteuid() == 0) polkit_details_insert(details, REASON_DETAIL, reason.c_str());
    polkit_authority_check_authorization(authority, subject, action_id.c_str(), details,
                                         POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION,
                                         cancellable, check_done, &wait);
    call.run_until(wait.done);
    LocalAuthReply reply = reply_of(wait);
    if (wait.result != nullptr) g_object_unref(wait.result);
    g_clear_error(&wait.error);
    g_object_unref(details);
    g_object_unref(subject);
    g_object_unref(authority);
    return reply;
}

class PolkitLocalAuthentication final : public LocalAuthentication {
public:
    explicit PolkitLocalAuthentication(std::string action_id) : m_action_id(std::move(action_id)) {}

    LocalAuthMethod method() override
    {
        return authority_answers() ? LocalAuthMethod::Password : LocalAuthMethod::None;
    }

    std::unique_ptr<LocalAuthPrompt> evaluate(const std::string& reason, ReplyHandler reply) override
    {
        auto prompt = std::make_unique<PolkitPrompt>();
        GCancellable* cancellable = G_CANCELLABLE(g_object_ref(prompt->cancellable()));
        auto shared_reply = std::make_shared<ReplyHandler>(std::move(reply));
        Status started = spawn_detached_thread("polkit-check", [action_id = m_action_id, reason, cancellable,
                                                                shared_reply] {
            LocalAuthReply outcome = run_check(action_id, reason, cancellable);
            g_object_unref(cancellable);
            (*shared_reply)(outcome);
        });
        if (!started) {
            g_object_unref(cancellable);
            (*shared_reply)(LocalAuthReply::Failed);
        }
        return prompt;
    }

private:
    std::string m_action_id;
};

} // namespace

std::shared_ptr<LocalAuthentication> make_polkit_local_authentication(std::string action_id)
{
    return std::make_shared<PolkitLocalAuthentication>(std::move(action_id));
}

} // namespace tovan
