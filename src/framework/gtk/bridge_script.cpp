#include "framework/gtk/bridge_script.h"

#include "base/crypto.h"
#include "base/fatal.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <openssl/rand.h>

namespace tovan {

namespace {

// The value of the four hex digits at `at`, or none.
std::optional<unsigned> hex4(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// Writes `json` to `repaired` with every escape of a lone surrogate half (a unit from D800 to
// DBFF not followed by the escape of one from DC00 to DFFF, or one of the latter alone) made the
// escape of FFFD; false, and `repaired` untouched, when there is none. Backslashes are only valid inside strings, so following escapes from the start
// finds every one; text that is not JSON is left for the parser to refuse.
bool replace_lone_surrogates(std::string_view json, std::string& repaired)
{
    auto is_high = [](unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
    auto is_low = [](unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
    auto escaped_unit = [&json](std::size_t at) -> std::optional<unsigned> {
        if (at + 1 >= json.size() || json[at] != '\\' || json[at + 1] != 'u') return std::nullopt;
        return hex4(json, at + 2);
    };
    bool found = false;
    std::size_t copied = 0;
    std::size_t at = json.find('\\');
    while (at != std::string_view::npos) {
        std::optional<unsigned> unit = escaped_unit(at);
        std::size_t length = 2;
        if (unit) {
            length = 6;
            std::optional<unsigned> next = escaped_unit(at + 6);
            if (is_high(*unit) && next && is_low(*next)) {
                length = 12;
            } else if (is_high(*unit) || is_low(*unit)) {
                if (!found) repaired.reserve(json.size());
                found = true;
                repaired.append(json.substr(copied, at - copied));
                repaired.append("\\ufffd");
                copied = at + 6;
            }
        }
        at = json.find('\\', at + length);
    }
    if (found) repaired.append(json.substr(copied));
    return found;
}

} // namespace

std::string bridge_script()
{
    // It runs before any page script. Everything it calls later was taken now, and is called
    // through a captured Reflect.apply, so a page that replaces a built-in (String, JSON,
    // Function.prototype.call, Promise.prototype.then, Array.prototype.push, a getter on
    // Object.prototype...) breaks nothing but its own calls, and none of its code ever runs with
    // the token within reach: the token lives in this closure, is only ever concatenated with
    // strings, and leaves it only inside the message to the native side.
    std::string limits = "const callLimit = " + std::to_string(BRIDGE_CALL_LIMIT) +
                         ";\n  const tooBig = " + nlohmann::json(bridge_too_big_text()).dump() + ";\n";
    return R"JS((() => {
  )JS" + limits +
           R"JS(  const apply = Reflect.apply;
  const handler = window.webkit.messageHandlers.tovan;
  const postMessage = handler.postMessage;
  const then = Promise.prototype.then;
  const hasOwn = Object.prototype.hasOwnProperty;
  const defineProperty = Object.defineProperty;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isView = ArrayBuffer.isView;
  const from = Array.from;
  const toText = String;
  const Bytes = Uint8Array;
  const Buffer = ArrayBuffer;
  const Pending = Promise;
  let token = null;
  let waiting = [];
  let waitingCount = 0;
  function text(value) {
    try { return apply(toText, undefined, [value]); } catch (error) { return 'Error'; }
  }
  function settle(reply, resolve, reject) {
    let outcome;
    try { outcome = parse(reply); } catch (error) { reject(text(error)); return; }
    if (outcome !== null && typeof outcome === 'object' && apply(hasOwn, outcome, ['ok'])) resolve(outcome.ok);
    else reject(outcome !== null && typeof outcome === 'object' && apply(hasOwn, outcome, ['err']) ? outcome.err : 'No reply.');
  }
  function send(message, resolve, reject) {
    const reply = apply(postMessage, handler, [token + '\n' + message]);
    apply(then, reply, [(answer) => settle(answer, resolve, reject), (error) => reject(text(error))]);
  }
  function payload(name, args) {
    if (args instanceof Buffer) return stringify({ cmd: name, bytes: from(new Bytes(args)) });
    if (isView(args)) return stringify({ cmd: name, bytes: from(new Bytes(args.buffer, args.byteOffset, args.byteLength)) });
    return stringify({ cmd: name, args: args });
  }
  function tovanInvoke(name, args) {
    return new Pending((resolve, reject) => {
      let message;
      try { message = payload(name, args); } catch (error) { reject(text(error)); return; }
      if (typeof message !== 'string') { reject('The command cannot be sent.'); return; }
      // The native side refuses it too; refused here, it is not copied into the shell at all.
      if (message.length > callLimit) { reject(tooBig); return; }
      if (token === null) defineProperty(waiting, waitingCount++, { __proto__: null, value: [message, resolve, reject] });
      else send(message, resolve, reject);
    });
  }
  function tovanBridgeToken(value) {
    if (typeof value !== 'string') return;
    token = value;
    const calls = waiting;
    const count = waitingCount;
    waiting = [];
    waitingCount = 0;
    for (let i = 0; i < count; i++) send(calls[i][0], calls[i][1], calls[i][2]);
  }
  defineProperty(window, 'tovanInvoke', { __proto__: null, value: tovanInvoke });
  defineProperty(window, 'tovanBridgeToken', { __proto__: null, value: tovanBridgeToken });
})();)JS";
}

std::string bridge_too_big_text()
{
    return "The command message is too big: a command may carry at most " + std::to_string(BRIDGE_CALL_LIMIT) +
           " characters.";
}

std::string bridge_token_script(const std::string& token)
{
    // Only the bridge's own function, which the page cannot replace, ever gets the token; a
    // document without it (the engine ran no bridge script in it) gets nothing.
    std::string quoted = nlohmann::json(token).dump();
    return "window.tovanBridgeToken && window.tovanBridgeToken(" + quoted + ");";
}

std::string new_bridge_token()
{
    std::array<std::uint8_t, BRIDGE_TOKEN_CHARS / 2> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Without randomness no page could be told from another; better no bridge at all.
        fatal_error("Tovan: no random bytes for the command bridge");
    }
    return hex_encode(bytes);
}

Result<BridgeEnvelope> open_bridge_envelope(std::string_view message)
{
    std::size_t split = message.find('\n');
    if (split == std::string_view::npos || split == 0) return fail("The command message has no page token.");
    return BridgeEnvelope{message.substr(0, split), message.substr(split + 1)};
}

Result<BridgeCall> decode_bridge_message(std::string_view message)
{
    std::string repaired;
    if (replace_lone_surrogates(message, repaired)) message = repaired;
    // A page may send arguments nested deeper than the stack can write or copy; such a message
    // is refused like any other that is not JSON.
    Result<nlohmann::json> read = parse_json(message);
    if (!read || !read->is_object()) return fail("The command message is not a JSON object.");
    nlohmann::json parsed = std::move(read).value();
    auto name = parsed.find("cmd");
    if (name == parsed.end() || !name->is_string()) return fail("The command name must be a string.");
    auto bytes = parsed.find("bytes");
    if (bytes != parsed.end()) {
        if (!bytes->is_array()) return fail("The command's byte payload is not an array.");
        std::vector<std::uint8_t> payload;
        payload.reserve(bytes->size());
        for (const nlohmann::json& byte : *bytes) {
            if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255)
                return fail("The command's byte payload holds a value that is not a byte.");
            payload.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
        }
        return BridgeCall{name->get<std::string>(), CommandArgs::from_bytes(std::move(payload))};
    }
    auto args = parsed.find("args");
    nlohmann::json value = args == parsed.end() ? nlohmann::json::object() : std::move(*args);
    return BridgeCall{name->get<std::string>(), CommandArgs::from_json(std::move(value))};
}

std::string encode_bridge_reply(const PageReply& reply)
{
    // Of the reply's own kind, so that its value is copied rather than converted.
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope[reply.kind == PageReplyKind::Resolved ? "ok" : "err"] = reply.value;
    return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace tovan
