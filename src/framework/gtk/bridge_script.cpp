#include "framework/gtk/bridge_script.h"

#include "base/crypto.h"
#include "base/fatal.h"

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
    // What the bridge relies on is taken before any page script runs, so a page that replaces
    // it later breaks nothing but its own calls, and cannot watch the token go by.
    return R"JS((() => {
  const handler = window.webkit.messageHandlers.tovan;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isView = ArrayBuffer.isView;
  const from = Array.from;
  const Bytes = Uint8Array;
  const Buffer = ArrayBuffer;
  const Pending = Promise;
  let token = null;
  let waiting = [];
  function settle(text, resolve, reject) {
    let outcome;
    try { outcome = parse(text); } catch (error) { reject(String(error)); return; }
    if (outcome && 'ok' in outcome) resolve(outcome.ok); else reject(outcome ? outcome.err : 'No reply.');
  }
  function send(message, resolve, reject) {
    post(token + '\n' + message).then((text) => settle(text, resolve, reject), (error) => reject(String(error)));
  }
  function payload(name, args) {
    if (args instanceof Buffer) return stringify({ cmd: name, bytes: from(new Bytes(args)) });
    if (isView(args)) return stringify({ cmd: name, bytes: from(new Bytes(args.buffer, args.byteOffset, args.byteLength)) });
    return stringify({ cmd: name, args: args });
  }
  function tovanInvoke(name, args) {
    return new Pending((resolve, reject) => {
      let message;
      try { message = payload(name, args); } catch (error) { reject(String(error)); return; }
      if (token === null) waiting.push([message, resolve, reject]); else send(message, resolve, reject);
    });
  }
  function tovanBridgeToken(value) {
    token = String(value);
    const calls = waiting;
    waiting = [];
    for (const [message, resolve, reject] of calls) send(message, resolve, reject);
  }
  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, 'tovanInvoke', { ...fixed, value: tovanInvoke });
  Object.defineProperty(window, 'tovanBridgeToken', { ...fixed, value: tovanBridgeToken });
  if (window.tovanBridgePendingToken) {
    tovanBridgeToken(window.tovanBridgePendingToken);
    delete window.tovanBridgePendingToken;
  }
})();)JS";
}

std::string bridge_token_script(const std::string& token)
{
    // The token may arrive before the bridge's script has run in the new document.
    std::string quoted = nlohmann::json(token).dump();
    return "window.tovanBridgeToken ? window.tovanBridgeToken(" + quoted + ") : (window.tovanBridgePendingToken = " +
           quoted + ");";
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
    nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return fail("The command message is not a JSON object.");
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
    nlohmann::json envelope = nlohmann::json::object();
    envelope[reply.kind == PageReplyKind::Resolved ? "ok" : "err"] = reply.value;
    return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace tovan
