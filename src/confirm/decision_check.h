#pragma once

// The decision check: a challenge that the Studio signed is proved genuine, complete, current
// and about a decision that may be confirmed; the user confirms it with the desktop's local
// authentication; the check then answers a proof that the Studio can verify.
//
// Only one prompt is open at a time. DECISION_CHECK_LOCK is held for as long as a prompt is
// open (up to 305 s) and is only ever taken with try_lock: a second check, a turn-off of
// confirming, or the panel's focus-loss check finds it held and does not wait.
//
// Threads: the check and the authentication block for minutes and run on plain threads or in
// the blocking pool, never on the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/host_context.h"
#include "base/result.h"
#include "base/thread.h"
#include "confirm/confirm_messages.h"
#include "framework/app_handle.h"
#include "platform/local_auth.h"

namespace tovan {

// What the decision confirmation takes from outside: time, the environment that locates the
// Studio data folder, how its plain threads start, and the time-outs of its exchanges.
struct ConfirmSettings {
    // Intervals, prompt deadlines, and the wall time of timestamps and expiries.
    Clock* clock = &system_clock();
    HostContext host = HostContext::current();
    // Starts a detached thread; the default ends the process with "failed to spawn thread"
    // when the system refuses one.
    ThreadStarter spawn_thread = spawn_thread_or_die;
    StudioExchangeLimits hello_limits{std::chrono::seconds(2), std::chrono::seconds(3), std::chrono::seconds(3)};
    StudioExchangeLimits wait_limits{std::chrono::seconds(2), std::chrono::seconds(3), std::chrono::seconds(40)};
    StudioExchangeLimits answer_limits{std::chrono::seconds(2), std::chrono::seconds(3), std::chrono::seconds(5)};
};

// Managed state of the decision confirmation, one per application; registered with default
// settings on first use unless a test registered its own before.
class DecisionCheck {
public:
    explicit DecisionCheck(ConfirmSettings confirm_settings = ConfirmSettings()) : settings(std::move(confirm_settings))
    {}

    const ConfirmSettings settings;
    // Guards nothing but its own possession; try_lock only.
    std::mutex DECISION_CHECK_LOCK;

    // The method found within the last 120 s, if any.
    std::optional<LocalAuthMethod> cached_method(Instant now);
    void store_method(Instant found_at, LocalAuthMethod method);

private:
    std::mutex LOCAL_AUTH_METHOD_CACHE;
    std::optional<std::pair<Instant, LocalAuthMethod>> m_cached;
};

std::shared_ptr<DecisionCheck> decision_check_state(const AppHandle& app);

// Gives decision confirming the desktop's local authentication; the first one given stays.
// Without one no method is offered, as on a desktop that has none.
void setup_confirm(const AppHandle& app, std::shared_ptr<LocalAuthentication> local_auth);

// True when no check holds DECISION_CHECK_LOCK at this moment (it is taken and given back at
// once). The panel asks this before it hides on focus loss.
bool decision_check_idle(const AppHandle& app);

// The outcome of one local authentication: passed with the method found when the prompt
// opened (None: passed without a prompt), cancelled, or failed.
enum class LocalAuthResult : std::uint8_t {
    PassedTouchId = 1,
    PassedPassword = 2,
    PassedNone = 3,
    Cancelled = 4,
    Failed = 5,
};

// The method of a passed result; none for Cancelled and Failed.
std::optional<LocalAuthMethod> passed_method(LocalAuthResult result);

inline constexpr std::string_view TURN_OFF_TITLE = "Turn off confirming Tovan decisions";
inline constexpr std::string_view ANOTHER_CHECK_OPEN = "Another check is already open.";
inline constexpr std::string_view CHECK_CANCELLED = "cancelled";

// A passed check: the proof over the challenge and the method's name.
struct DecisionProof {
    std::string proof;
    std::string method;
};

// Validates the challenge, prompts the user and answers the proof, or one of the refusal
// sentences, or exactly "cancelled" when the prompt was cancelled.
Result<DecisionProof> check_decision_challenge(const AppHandle& app, std::uint16_t port, std::string_view payload,
                                               std::string_view mac);

// The phrase the prompt asks the user to do for a prompt titled `title`.
std::string local_auth_reason(std::string_view title);

// One prompt, awaited 300 s, then withdrawn and awaited 5 s more (on the settings' clock).
// Without a local authentication service, or with no method, it passes without a prompt; a
// service that cannot tell its method fails it without a prompt.
LocalAuthResult ask_local_authentication(const AppHandle& app, std::string_view title);

// The method, asked of the service at most once per 120 s. A service that could not tell is a
// failure, which is never kept: the next call asks again.
Result<LocalAuthMethod> local_auth_method(const AppHandle& app);

// The method the Studio and the page are told of. A service that could not tell is still the
// desktop's password check, one that fails while the service does not answer; it is never
// "none", which would say that decisions here pass without a check.
LocalAuthMethod reported_local_auth_method(const AppHandle& app);

} // namespace tovan
