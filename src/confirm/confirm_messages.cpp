/*
 * Builds and sends the messages of the confirm protocol. derive_confirm_key turns the Studio
 * identity key into the confirm key, and sign_message joins labelled lines and MACs them under it.
 * The body builders combine those signatures with the fields the Studio checks. post_studio_json
 * carries any body to the Studio over loopback and returns the body of a 200 reply. The remaining
 * helpers read string members from JSON and bytes from hex text.
 */
#include "confirm/confirm_messages.h"

#include "base/http.h"
#include "sidecar/studio_identity.h"

namespace tovan {

std::optional<ConfirmKey> derive_confirm_key(const HostContext& host, std::uint16_t port)
{
    std::optional<std::filesystem::path> folder = resolve_data_folder(host);
    if (!folder) return std::nullopt;
    std::optional<std::string> identity_key = read_studio_key(*folder, port);
    if (!identity_key) return std::nullopt;
    // The identity key's text is the HMAC key and the label the message, so one identity file
    // always yields the same confirm key.
    return hmac_sha256(*identity_key, CONFIRM_KEY_LABEL);
}

std::string sign_message(const ConfirmKey& key, std::initializer_list<std::string_view> lines)
{
    std::string message;
    bool first = true;
    for (std::string_view line : lines) {
        // A separator before every line but the first: {"a", "b"} signs "a\nb" with no final LF.
        if (!first) message += '\n';
        first = false;
        message.append(line);
    }
    // The string's chars are viewed as bytes, so the MAC covers the message's exact bytes.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    return hex_encode(hmac_sha256(std::span<const std::uint8_t>(key), bytes));
}

std::uint64_t unix_time_ms(const Clock& clock)
{
    auto since_epoch = clock.wall_now().time_since_epoch();
    // A wall clock before the epoch gives 0 rather than a negative count cast to a huge unsigned
    // value.
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string confirm_hello_body(const ConfirmKey& key, std::uint64_t ts, bool enabled, LocalAuthMethod method)
{
    // The signed ts is the decimal text of the number sent as "ts", and enabled is signed as "1"
    // or "0", so the Studio can rebuild the signed lines from the body's fields.
    std::string ts_text = std::to_string(ts);
    std::string_view method_name = local_auth_method_name(method);
    nlohmann::json body = {
        {"enabled", enabled},
        {"mac", sign_message(key, {HELLO_LABEL, ts_text, enabled ? "1" : "0", method_name, CONFIRM_PLATFORM})},
        {"method", method_name},
        {"platform", CONFIRM_PLATFORM},
        {"ts", ts},
    };
    return body.dump();
}

std::string confirm_wait_body(const ConfirmKey& key, std::uint64_t ts)
{
    nlohmann::json body = {{"mac", sign_message(key, {WAIT_LABEL, std::to_string(ts)})}, {"ts", ts}};
    return body.dump();
}

std::string confirm_passed_body(std::string_view nonce, std::string_view proof, std::string_view method_name)
{
    nlohmann::json body = {{"method", method_name}, {"nonce", nonce}, {"proof", proof}};
    return body.dump();
}

std::string confirm_outcome_body(const ConfirmKey& key, std::string_view nonce, std::string_view outcome)
{
    // Signing label, nonce and outcome together ties the outcome to the check it answers.
    nlohmann::json body = {
        {"mac", sign_message(key, {OUTCOME_LABEL, nonce, outcome})}, {"nonce", nonce}, {"outcome", outcome}};
    return body.dump();
}

std::optional<std::string> json_value_string_field(const nlohmann::json& value, std::string_view key)
{
    if (!value.is_object()) return std::nullopt;
    auto member = value.find(key);
    if (member == value.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

namespace {

std::optional<std::uint8_t> hex_digit(char c)
{
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

} // namespace

std::optional<std::uint8_t> parse_hex_byte(std::string_view digits)
{
    if (digits.size() < 2) return std::nullopt;
    std::optional<std::uint8_t> high = hex_digit(digits[0]);
    std::optional<std::uint8_t> low = hex_digit(digits[1]);
    if (!high || !low) return std::nullopt;
    // Example: "7f" gives (7 << 4) | 15 = 127; characters after the first two are ignored.
    return static_cast<std::uint8_t>((*high << 4) | *low);
}

std::optional<std::string> post_studio_json(std::uint16_t port, std::string_view path, std::string_view body,
                                            const StudioExchangeLimits& limits)
{
    Result<std::string> request_text = http_post_json_request(path, port, body);
    if (!request_text) return std::nullopt;
    LoopbackRequest request;
    request.port = port;
    request.request = std::move(*request_text);
    request.connect_timeout = limits.connect;
    request.write_timeout = limits.write;
    request.read_timeout = limits.read;
    // The read stops at STUDIO_REPLY_CAP bytes.
    request.limits = ReadLimits{4096, STUDIO_REPLY_CAP, CapRule::Exact};
    LoopbackReply reply = exchange_loopback(request);
    // A transport error answers none, the same as a non-200 reply, so callers cannot tell them
    // apart.
    if (reply.error) return std::nullopt;
    std::string text = http_reply_text(reply.bytes);
    std::optional<HttpReplyParts> parts = split_http_reply(text);
    if (!parts || !http_status_is_200(parts->head, StatusProtocol::Any)) return std::nullopt;
    // The body is copied into an owned string before returning.
    return std::string(parts->body);
}

} // namespace tovan
