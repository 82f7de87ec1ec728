#include "framework/gtk/bridge_script.h"

#include "base/crypto.h"
#include "base/fatal.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/rand.h>

namespace tovan {

std::string bridge_script()
{
    // It runs before any page script. Everything it calls later was taken now, and is called
    // through a captured Reflect.apply, so a page that replaces a built-in (String, JSON,
    // Function.prototype.call, Promise.prototype.then, Array.prototype.push, a getter on
    // Object.prototype...) breaks nothing but its own calls, and none of its code ever runs with
    // the token within reach: the token lives in this closure, is only ever concatenated with
    // strings, and leaves it only inside the message to the native side.
    return R"JS((() => {
  const apply = Reflect.apply;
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

std::string bridge_token_script(const std::string& token)
{
    // Only the bridge's own function, which the page cannot replace, ever gets the token; a
    // document without it (the engine ran no bridge script in it) gets nothing.
    std::string quoted = nlohmann::json(token).dump();
    return "window.tovanBridgeToken && window.tovanBridgeToken(" + quoted + ");";
}

std::string new_bridge_token()
{
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Without randomness no page could be told from another; better no bridge at all.
        fatal_error("Tovan: no random bytes for the command bridge");
    }
    return hex_encode(bytes);
}

Result<BridgeEnvelope> open_bridge_envelope(std::string_view message)
{
    std::size_t split = message.find('\n');
    if (split == std::string_view::npos || split == 0)
        return fail("The command message has no page token.");
    return BridgeEnvelope{std::string(message.substr(0, split)), std::string(message.substr(split + 1))};
}

Result<BridgeCall> decode_bridge_message(std::string_view message)
{
    // A page may send arguments nested deeper than the stack can write or copy; such a message
    // is refused like any other that is not JSON.
    Result<nlohmann::json> read = parse_json(message);
    if (!read || !read->is_object())
        return fail("The command message is not a JSON object.");
    nlohmann::json parsed = std::move(read).value();
    auto name = parsed.find("cmd");
    if (name == parsed.end() || !name->is_string())
        return fail("The command name must be a string.");
    auto bytes = parsed.find("bytes");
    if (bytes != parsed.end()) {
        if (!bytes->is_array())
            return fail("The command's byte payload is not an array.");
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
