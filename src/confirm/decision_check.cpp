/*
 * Confirms a decision challenge that the Studio signed, using the desktop's local authentication,
 * and answers a signed proof. check_decision_challenge derives a key from the host and port, then
 * checks the payload's size, MAC and hex form. read_challenge decodes and parses the JSON, and the
 * expiry must fall after now and at most ten minutes ahead. Only then is DECISION_CHECK_LOCK taken
 * without waiting, and ask_local_authentication opens a prompt through the service that
 * setup_confirm registered, awaiting its reply on a one-shot channel. DecisionCheck caches the
 * found method for 120 s under its own mutex.
 */
#include "confirm/decision_check.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/channel.h"
#include "base/text.h"
#include "base/thread.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;

// Bounds the hex text, so the decoded JSON is at most 4096 bytes; it is checked before any signing
// so oversized input is never hashed.
constexpr std::size_t MAX_PAYLOAD_BYTES = 8192;
// Ten minutes in milliseconds; an expiry further ahead than this is refused as not from the
// Studio, not as out of time.
constexpr std::uint64_t MAX_CHALLENGE_AHEAD_MS = 600000;
// Compared against an elapsed time truncated to whole seconds in cached_method.
constexpr auto METHOD_CACHE_LIFETIME = 120s;
constexpr auto PROMPT_LIMIT = 300s;
// Together with PROMPT_LIMIT a prompt can hold DECISION_CHECK_LOCK for at most 305 s.
constexpr auto PROMPT_GRACE_AFTER_INVALIDATE = 5s;
constexpr std::size_t TITLE_LIMIT = 240;

constexpr std::string_view NO_IDENTITY_FILE = "This Studio has no identity file.";
constexpr std::string_view NOT_FROM_STUDIO = "That request isn't from this Studio.";
constexpr std::string_view NOT_COMPLETE = "That request isn't complete.";
constexpr std::string_view OTHER_VERSION = "That request is from another version of Tovan.";
constexpr std::string_view NOT_A_YES = "Only a yes needs confirming.";
constexpr std::string_view RAN_OUT_OF_TIME = "That request ran out of time. Try again.";
constexpr std::string_view CHECK_DID_NOT_PASS = "The check didn't pass. Nothing was decided.";
constexpr std::string_view DEFAULT_TITLE = "Confirm this Tovan decision";
// The decision words that count as a yes; a valid challenge with any other decision is refused
// with NOT_A_YES.
constexpr std::array<std::string_view, 3> DECISION_GRANTS = {"allow-once", "always", "read-only-always"};

// Accepts only '0'-'9' and 'a'-'f', so upper-case hex is refused even though the MAC matched; an
// empty view passes, but the caller refuses empty payloads first.
bool is_lower_hex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The payload's bytes; it has been checked to be lower-case hex of even length.
std::string decode_payload(std::string_view payload)
{
    std::string bytes;
    bytes.reserve(payload.size() / 2);
    // Stops while two characters remain, so an odd trailing character would be dropped; the caller
    // guarantees even length. Each pair of digits becomes one byte.
    for (std::size_t at = 0; at + 1 < payload.size(); at += 2)
        bytes.push_back(static_cast<char>(parse_hex_byte(payload.substr(at, 2)).value_or(0)));
    return bytes;
}

// nlohmann stores a parsed non-negative integer as unsigned, so a negative or fractional exp fails
// here.
bool is_non_negative_integer(const nlohmann::json& value) { return value.is_number_unsigned(); }

struct Challenge {
    std::string decision;
    std::uint64_t exp = 0;
    std::optional<std::string> summary;
};

// Steps 6 to 9 of the check: the challenge's JSON, version, members and decision word.
Result<Challenge> read_challenge(std::string_view payload)
{
    // Parsing without exceptions; malformed JSON yields a discarded value instead of throwing.
    nlohmann::json value = nlohmann::json::parse(decode_payload(payload), nullptr, false);
    if (value.is_discarded()) return fail(std::string(NOT_COMPLETE));
    // Answers null for a non-object, so a top-level array or number first fails the version check
    // and is reported as another version.
    auto member = [&](std::string_view key) -> const nlohmann::json* {
        if (!value.is_object()) return nullptr;
        auto found = value.find(key);
        return found == value.end() ? nullptr : &*found;
    };
    const nlohmann::json* version = member("v");
    // is_number_integer also holds for unsigned values, so a plain 1 passes.
    if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1)
        return fail(std::string(OTHER_VERSION));
    // These members are only checked for presence and string type; of them, only decision is read.
    for (std::string_view key : {"nonce", "taskId", "requestId", "decision"}) {
        const nlohmann::json* text = member(key);
        if (!text || !text->is_string()) return fail(std::string(NOT_COMPLETE));
    }
    const nlohmann::json* exp = member("exp");
    if (!exp || !is_non_negative_integer(*exp)) return fail(std::string(NOT_COMPLETE));
    Challenge challenge;
    challenge.decision = member("decision")->get<std::string>();
    challenge.exp = exp->get<std::uint64_t>();
    // The summary may be absent; the caller then titles the prompt DEFAULT_TITLE.
    challenge.summary = json_value_string_field(value, "summary");
    // Checked after every member, so a challenge that is both incomplete and not a yes reports
    // NOT_COMPLETE.
    if (std::find(DECISION_GRANTS.begin(), DECISION_GRANTS.end(), challenge.decision) == DECISION_GRANTS.end())
        return fail(std::string(NOT_A_YES));
    return challenge;
}

// Trims white space, then trailing dots and spaces: "Ship it. " becomes "Ship it".
std::string trim_reason_title(std::string_view title)
{
    std::string text(trim_white_space(title));
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

// A pass is labelled with the method found before the prompt opened; Failed, and any value outside
// the switch, answer Failed.
LocalAuthResult result_of_reply(LocalAuthReply reply, LocalAuthMethod method)
{
    switch (reply) {
    case LocalAuthReply::Passed:
        return method == LocalAuthMethod::TouchId ? LocalAuthResult::PassedTouchId : LocalAuthResult::PassedPassword;
    case LocalAuthReply::Cancelled:
        return LocalAuthResult::Cancelled;
    case LocalAuthReply::Failed:
        break;
    }
    return LocalAuthResult::Failed;
}

struct ConfirmServices {
    std::shared_ptr<LocalAuthentication> local_auth;
};

// Null when setup_confirm never ran, which ask_local_authentication treats as passing without a
// prompt.
std::shared_ptr<LocalAuthentication> local_auth_service(const AppHandle& app)
{
    std::shared_ptr<ConfirmServices> services = app.try_state<ConfirmServices>();
    return services ? services->local_auth : nullptr;
}

} // namespace

void setup_confirm(const AppHandle& app, std::shared_ptr<LocalAuthentication> local_auth)
{
    app.manage<ConfirmServices>(ConfirmServices{std::move(local_auth)});
}

// Elapsed time is truncated to seconds: an entry 119.9 s old counts as 119 s and is still used,
// while one 120 s old is not.
std::optional<LocalAuthMethod> DecisionCheck::cached_method(Instant now)
{
    std::lock_guard lock(LOCAL_AUTH_METHOD_CACHE);
    if (!m_cached) return std::nullopt;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - m_cached->first);
    if (elapsed >= METHOD_CACHE_LIFETIME) return std::nullopt;
    return m_cached->second;
}

void DecisionCheck::store_method(Instant found_at, LocalAuthMethod method)
{
    std::lock_guard lock(LOCAL_AUTH_METHOD_CACHE);
    m_cached = std::make_pair(found_at, method);
}

std::shared_ptr<DecisionCheck> decision_check_state(const AppHandle& app)
{
    return app.state_or_default<DecisionCheck>();
}

// Takes and at once gives back the lock; the answer can be stale as soon as it returns. A missing
// state counts as busy.
bool decision_check_idle(const AppHandle& app)
{
    std::shared_ptr<DecisionCheck> state = decision_check_state(app);
    if (!state || !state->DECISION_CHECK_LOCK.try_lock()) return false;
    state->DECISION_CHECK_LOCK.unlock();
    return true;
}

std::optional<LocalAuthMethod> passed_method(LocalAuthResult result)
{
    switch (result) {
    case LocalAuthResult::PassedTouchId:
        return LocalAuthMethod::TouchId;
    case LocalAuthResult::PassedPassword:
        return LocalAuthMethod::Password;
    case LocalAuthResult::PassedNone:
        return LocalAuthMethod::None;
    case LocalAuthResult::Cancelled:
    case LocalAuthResult::Failed:
        break;
    }
    return std::nullopt;
}

// The turn-off title is compared exactly, before trimming; any other title is quoted, so "Ship
// it." gives confirm “Ship it”.
std::string local_auth_reason(std::string_view title)
{
    if (title == TURN_OFF_TITLE) return "turn off confirming Tovan decisions";
    std::string text = trim_reason_title(title);
    if (text.empty()) return "confirm a Tovan decision";
    return "confirm \u201c" + text + "\u201d";
}

// Asks the service for its method directly, not through the 120 s cache, so the prompt always uses
// the current method.
LocalAuthResult ask_local_authentication(const AppHandle& app, std::string_view title)
{
    std::shared_ptr<DecisionCheck> state = decision_check_state(app);
    std::shared_ptr<LocalAuthentication> service = local_auth_service(app);
    if (!state || !service) return LocalAuthResult::PassedNone;
    Result<LocalAuthMethod> found = service->method();
    if (!found) return LocalAuthResult::Failed;
    LocalAuthMethod method = *found;
    if (method == LocalAuthMethod::None) return LocalAuthResult::PassedNone;

    Clock& clock = *state->settings.clock;
    auto [sender, receiver] = make_one_shot<LocalAuthReply>();
    auto shared_sender = std::make_shared<OneShotSender<LocalAuthReply>>(std::move(sender));
    std::unique_ptr<LocalAuthPrompt> prompt = service->evaluate(
        local_auth_reason(title), [shared_sender](LocalAuthReply reply) { shared_sender->send(reply); });
    // Only the prompt keeps the sender now, so a prompt that goes away unanswered wakes us.
    shared_sender.reset();

    // An empty answer means the limit passed or the prompt dropped the sender without replying.
    std::optional<LocalAuthReply> reply = receiver.receive_for(clock, PROMPT_LIMIT);
    if (!reply) {
        // Withdraws the prompt and waits briefly, so a reply sent while it closes is still
        // counted; still nothing counts as Cancelled.
        prompt->invalidate();
        reply = receiver.receive_for(clock, PROMPT_GRACE_AFTER_INVALIDATE);
    }
    return reply ? result_of_reply(*reply, method) : LocalAuthResult::Cancelled;
}

// Without state or a service the answer is None, and None from a missing service is cached like
// any success.
Result<LocalAuthMethod> local_auth_method(const AppHandle& app)
{
    std::shared_ptr<DecisionCheck> state = decision_check_state(app);
    if (!state) return LocalAuthMethod::None;
    Clock& clock = *state->settings.clock;
    if (std::optional<LocalAuthMethod> cached = state->cached_method(clock.now())) return *cached;
    std::shared_ptr<LocalAuthentication> service = local_auth_service(app);
    Result<LocalAuthMethod> method = service ? service->method() : Result<LocalAuthMethod>(LocalAuthMethod::None);
    // The stored time is a second clock read, taken after the service answered.
    if (method) state->store_method(clock.now(), *method);
    return method;
}

LocalAuthMethod reported_local_auth_method(const AppHandle& app)
{
    return local_auth_method(app).value_or(LocalAuthMethod::Password);
}

Result<DecisionProof> check_decision_challenge(const AppHandle& app, std::uint16_t port, std::string_view payload,
                                               std::string_view mac)
{
    std::shared_ptr<DecisionCheck> state = decision_check_state(app);
    if (!state) return fail(std::string(NO_IDENTITY_FILE));
    std::optional<ConfirmKey> key = derive_confirm_key(state->settings.host, port);
    if (!key) return fail(std::string(NO_IDENTITY_FILE));
    // Read once before the prompt, so a prompt lasting minutes never re-checks the expiry.
    std::uint64_t now = unix_time_ms(*state->settings.clock);

    if (payload.empty() || payload.size() > MAX_PAYLOAD_BYTES) return fail(std::string(NOT_FROM_STUDIO));
    std::string expected = sign_message(*key, {CHALLENGE_LABEL, payload});
    // The MAC covers the raw hex text, so it is verified before the text is checked as hex or
    // decoded; the comparison takes constant time.
    if (!hex_equal_constant_time(mac, expected)) return fail(std::string(NOT_FROM_STUDIO));
    if (payload.size() % 2 != 0 || !is_lower_hex(payload)) return fail(std::string(NOT_FROM_STUDIO));

    Result<Challenge> challenge = read_challenge(payload);
    if (!challenge) return fail(challenge.error());
    // With now = 1000, exp = 601000 is exactly 600000 ahead and passes; 601001 is refused; exp =
    // 1000 has run out of time.
    if (challenge->exp <= now) return fail(std::string(RAN_OUT_OF_TIME));
    if (challenge->exp - now > MAX_CHALLENGE_AHEAD_MS) return fail(std::string(NOT_FROM_STUDIO));

    // A second check fails at once with ANOTHER_CHECK_OPEN instead of queueing behind an open
    // prompt.
    std::unique_lock lock(state->DECISION_CHECK_LOCK, std::try_to_lock);
    if (!lock.owns_lock()) return fail(std::string(ANOTHER_CHECK_OPEN));
    std::string title = sanitize_text(challenge->summary.value_or(""), TITLE_LIMIT);
    if (title.empty()) title = DEFAULT_TITLE;
    LocalAuthResult result = ask_local_authentication(app, title);
    // Released as soon as the prompt ends, before signing, so the next check can open.
    lock.unlock();

    if (std::optional<LocalAuthMethod> method = passed_method(result)) {
        std::string_view method_name = local_auth_method_name(*method);
        // The proof signs the same payload together with the method name, binding the answer to
        // the method that passed.
        return DecisionProof{sign_message(*key, {PROOF_LABEL, payload, method_name}), std::string(method_name)};
    }
    // Answers exactly "cancelled", which the header distinguishes from the refusal sentences.
    if (result == LocalAuthResult::Cancelled) return fail(std::string(CHECK_CANCELLED));
    return fail(std::string(CHECK_DID_NOT_PASS));
}

} // namespace tovan
