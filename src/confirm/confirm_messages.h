#pragma once

// The shell's side of the decision confirmation protocol with the Studio: the confirm key, the
// signed messages and their JSON bodies, and the one exchange function that posts them.
//
// A signed message is a versioned label and its fields, one per line (joined by LF, no final
// LF), signed with HMAC-SHA-256 under the confirm key and written as 64 lower-case hex digits.
// The confirm key is derived afresh for every use from the key of the Studio identity file and
// lives only in memory: it is never written to a file, a log or a reply.
//
// Everything here may run on any thread; post_studio_json blocks and never runs on the main
// thread.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/host_context.h"
#include "platform/local_auth.h"

namespace tovan {

using ConfirmKey = Sha256Digest;

// The 29-character label the confirm key is derived with; the Studio derives it the same way.
inline constexpr std::string_view CONFIRM_KEY_LABEL = "tovan-decision-confirm-key-v1";

inline constexpr std::string_view HELLO_LABEL = "tovan-desktop-hello-v1";
inline constexpr std::string_view WAIT_LABEL = "tovan-desktop-wait-v1";
inline constexpr std::string_view CHALLENGE_LABEL = "tovan-decision-challenge-v1";
inline constexpr std::string_view PROOF_LABEL = "tovan-decision-proof-v1";
inline constexpr std::string_view OUTCOME_LABEL = "tovan-decision-outcome-v1";

// The platform the shell reports to the Studio in hellos and in the confirm state.
inline constexpr std::string_view CONFIRM_PLATFORM = "macos";

inline constexpr std::string_view HELLO_PATH = "/api/desktop-confirm/hello";
inline constexpr std::string_view WAIT_PATH = "/api/desktop-confirm/wait";
inline constexpr std::string_view ANSWER_PATH = "/api/desktop-confirm/answer";

// The confirm key for the Studio on `port`: none without a Studio data folder or a valid
// identity file for the port. The HMAC key is the identity key's 64 hex characters as text.
std::optional<ConfirmKey> derive_confirm_key(const HostContext& host, std::uint16_t port);

// The lines joined by LF, signed with the key, in lower-case hex.
std::string sign_message(const ConfirmKey& key, std::initializer_list<std::string_view> lines);

// The wall clock's milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t unix_time_ms(const Clock& clock);

// The JSON bodies, compact, with their keys in sorted order.
std::string confirm_hello_body(const ConfirmKey& key, std::uint64_t ts, bool enabled, LocalAuthMethod method);
std::string confirm_wait_body(const ConfirmKey& key, std::uint64_t ts);
std::string confirm_passed_body(std::string_view nonce, std::string_view proof, std::string_view method_name);
// `outcome` is "cancelled" or "failed".
std::string confirm_outcome_body(const ConfirmKey& key, std::string_view nonce, std::string_view outcome);

// A copy of the string member `key` of a JSON object; none when the value is not an object or
// the member is missing or not a string.
std::optional<std::string> json_value_string_field(const nlohmann::json& value, std::string_view key);

// The byte spelled by the two hex digits at the start of `digits` (either case); none when
// there are fewer than two or one is not a hex digit.
std::optional<std::uint8_t> parse_hex_byte(std::string_view digits);

// The time-outs of one exchange with the Studio. The exchange as a whole ends within their sum.
struct StudioExchangeLimits {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds write{3000};
    std::chrono::milliseconds read{3000};
};

// The largest reply read, headers included; the rest is left unread.
inline constexpr std::size_t STUDIO_REPLY_CAP = 65536;

// POSTs `body` as JSON to `path` on 127.0.0.1:port over HTTP/1.0 and answers the text after the
// reply's head when its status is 200. A failure of any step, a reply without an empty line
// after its head or another status answers none; nothing is logged.
std::optional<std::string> post_studio_json(std::uint16_t port, std::string_view path, std::string_view body,
                                            const StudioExchangeLimits& limits);

} // namespace tovan
