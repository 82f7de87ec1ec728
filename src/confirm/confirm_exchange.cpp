/*
 * Runs the shell's side of the Studio conversation on threads that start_decision_confirmation
 * starts: a hello loop, a wait loop, and one answer thread per check. Every thread looks up the
 * shared DecisionCheck state for its clock, host, limits and thread starter, and does nothing
 * without it. The wait loop posts signed waits and parses any check out of the reply. It hands
 * each check, with that cycle's key, to answer_confirm_check, which runs the decision check and
 * posts a proof or a signed outcome. Both loops stop once the event loop is no longer alive.
 */
#include "confirm/confirm_exchange.h"

#include <algorithm>
#include <chrono>

#include "confirm/confirm_commands.h"
#include "confirm/decision_check.h"
#include "shell/main_window.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;

constexpr auto HELLO_INTERVAL = 15s;
// Without a key the wait loop tries again for one every 5 s.
constexpr auto PAUSE_WITHOUT_KEY = 5s;
constexpr auto PAUSE_AFTER_FAILED_WAIT = 3s;
// A Studio holds each wait until it has a check; a reply without one that comes back sooner
// than this was not held, and waiting again at once would only spin.
constexpr auto HELD_WAIT_AT_LEAST = 1s;

bool application_running(const AppHandle& app) { return app.event_loop_alive(); }

} // namespace

std::optional<ConfirmCheck> read_confirm_check(std::string_view reply)
{
    // Non-throwing parse: bad JSON gives a discarded value instead of an exception.
    nlohmann::json value = nlohmann::json::parse(reply, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto check = value.find("check");
    if (check == value.end()) return std::nullopt;
    // json_value_string_field already rejects a `check` that is not an object, so no separate type
    // test is needed.
    std::optional<std::string> nonce = json_value_string_field(*check, "nonce");
    std::optional<std::string> payload = json_value_string_field(*check, "payload");
    std::optional<std::string> mac = json_value_string_field(*check, "mac");
    if (!nonce || !payload || !mac) return std::nullopt;
    return ConfirmCheck{std::move(*nonce), std::move(*payload), std::move(*mac)};
}

void send_confirm_hello(const AppHandle& app, std::uint16_t port, const std::filesystem::path& app_data_folder)
{
    std::shared_ptr<DecisionCheck> state = decision_check_state(app);
    if (!state) return;
    const ConfirmSettings& settings = state->settings;
    // Derived afresh for each hello, so a new identity file is used from the next send.
    std::optional<ConfirmKey> key = derive_confirm_key(settings.host, port);
    if (!key) return;
    std::uint64_t ts = unix_time_ms(*settings.clock);
    // Setting and method are read at send time, so a hello sent right after a change reports the
    // new state.
    bool enabled = decision_confirm_is_on(app_data_folder);
    LocalAuthMethod method = reported_local_auth_method(app);
    (void)post_studio_json(port, HELLO_PATH, confirm_hello_body(*key, ts, enabled, method), settings.hello_limits);
}

void confirm_hello_loop(AppHandle app, std::uint16_t port)
{
    std::shared_ptr<DecisionCheck> state = decision_check_state(app);
    if (!state) return;
    while (application_running(app)) {
        // A folder that cannot be resolved skips this hello but keeps the loop going.
        if (Result<std::filesystem::path> folder = app.app_data_dir()) send_confirm_hello(app, port, *folder);
        // Sleeping after the send makes the first hello go out as soon as the thread starts.
        state->settings.clock->sleep_for(HELLO_INTERVAL);
    }
}

void confirm_wait_loop(AppHandle app, std::uint16_t port)
{
    std::shared_ptr<DecisionCheck> state = decision_check_state(app);
    if (!state) return;
    const ConfirmSettings& settings = state->settings;
    std::uint64_t last_wait_ts = 0;
    while (application_running(app)) {
        std::optional<ConfirmKey> key = derive_confirm_key(settings.host, port);
        if (!key) {
            settings.clock->sleep_for(PAUSE_WITHOUT_KEY);
            continue;
        }
        // Strictly increasing, also when the wall clock steps back.
        std::uint64_t ts = std::max(unix_time_ms(*settings.clock), last_wait_ts + 1);
        // Example: with last_wait_ts 1000 and the clock reading 990 after a step back, ts is
        // max(990, 1001) = 1001.
        last_wait_ts = ts;
        // Measured with now() rather than wall_now(), to time how long the Studio held the wait.
        Instant sent_at = settings.clock->now();
        std::optional<std::string> reply =
            post_studio_json(port, WAIT_PATH, confirm_wait_body(*key, ts), settings.wait_limits);
        if (!reply) {
            settings.clock->sleep_for(PAUSE_AFTER_FAILED_WAIT);
            continue;
        }
        std::optional<ConfirmCheck> check = read_confirm_check(*reply);
        if (!check) {
            // A check-less reply after a second or more was a held wait that ended, so the next
            // wait goes out at once; a quicker one pauses 3 s.
            if (settings.clock->now() - sent_at < HELD_WAIT_AT_LEAST)
                settings.clock->sleep_for(PAUSE_AFTER_FAILED_WAIT);
            continue;
        }
        ConfirmCheckTask task{app, std::move(*check), *key, port};
        // Each check gets its own thread, so the loop goes straight back to waiting while the user
        // is prompted.
        settings.spawn_thread("confirm-answer",
                              [task = std::move(task)]() mutable { answer_confirm_check(std::move(task)); });
    }
}

void answer_confirm_check(ConfirmCheckTask task)
{
    show_main_window(task.app);
    Result<DecisionProof> checked = check_decision_challenge(task.app, task.port, task.check.payload, task.check.mac);
    std::string body;
    if (checked) {
        // The passed body carries no mac; it takes the proof and method from the check.
        body = confirm_passed_body(task.check.nonce, checked->proof, checked->method);
    } else {
        // Only the exact CHECK_CANCELLED sentence reports cancelled; every other error, a busy
        // lock included, reports failed.
        std::string_view outcome = checked.error() == CHECK_CANCELLED ? "cancelled" : "failed";
        body = confirm_outcome_body(task.key, task.check.nonce, outcome);
    }
    std::shared_ptr<DecisionCheck> state = decision_check_state(task.app);
    // Without the shared state the default limits are used, so the answer is still posted.
    StudioExchangeLimits limits = state ? state->settings.answer_limits : ConfirmSettings().answer_limits;
    (void)post_studio_json(task.port, ANSWER_PATH, body, limits);
}

namespace {

class ProgramConfirmControl final : public ConfirmControl {
public:
    void start(const AppHandle& app, std::uint16_t port) override { start_decision_confirmation(app, port); }
};

} // namespace

std::shared_ptr<ConfirmControl> confirm_control() { return std::make_shared<ProgramConfirmControl>(); }

void start_decision_confirmation(const AppHandle& app, std::uint16_t port)
{
    std::shared_ptr<DecisionCheck> state = decision_check_state(app);
    if (!state) return;
    // Hello thread first, then the wait thread; both copy the handle and port and run until the
    // application ends.
    state->settings.spawn_thread("confirm-hello", [app, port] { confirm_hello_loop(app, port); });
    state->settings.spawn_thread("confirm-wait", [app, port] { confirm_wait_loop(app, port); });
}

} // namespace tovan
