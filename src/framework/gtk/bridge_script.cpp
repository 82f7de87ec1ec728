#include "framework/gtk/bridge_script.h"

#include "base/crypto.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/rand.h>

namespace tovan {

std::string page_world_bridge_script()
{
    // The functions the bridge relies on are taken before any page script runs, so a page that
    // replaces them later breaks nothing but its own code.
    return R"JS((() => {
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isView = ArrayBuffer.isView;
  const from = Array.from;
  const Bytes = Uint8Array;
  const Buffer = ArrayBuffer;
  const pending = new Map();
  let next = 0;
  listen.call(document, 'tovan-bridge-reply', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const split = detail.indexOf(':');
    const id = Number(detail.slice(0, split));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let outcome;
    try { outcome = parse(detail.slice(split + 1)); } catch (error) { call.reject(String(error)); return; }
    if (outcome && 'ok' in outcome) call.resolve(outcome.ok); else call.reject(outcome ? outcome.err : 'No reply.');
  });
  function payload(name, args) {
    if (args instanceof Buffer) return stringify({ cmd: name, bytes: from(new Bytes(args)) });
    if (isView(args)) return stringify({ cmd: name, bytes: from(new Bytes(args.buffer, args.byteOffset, args.byteLength)) });
    return stringify({ cmd: name, args: args });
  }
  function tovanInvoke(name, args) {
    return new Promise((resolve, reject) => {
      let message;
      try { message = payload(name, args); } catch (error) { reject(String(error)); return; }
      const id = ++next;
      pending.set(id, { resolve, reject });
      dispatch.call(document, new Custom('tovan-bridge-call', { detail: id + ':' + message }));
    });
  }
  Object.defineProperty(window, 'tovanInvoke', { value: tovanInvoke, writable: false, configurable: false });
})();)JS";
}

std::string bridge_world_script()
{
    return R"JS((() => {
  const handler = window.webkit.messageHandlers.tovan;
  const reply = (id, text) => document.dispatchEvent(new CustomEvent('tovan-bridge-reply', { detail: id + ':' + text }));
  let token = globalThis.tovanBridgePendingToken || null;
  let waiting = [];
  const send = (id, call) => handler.postMessage(token + '\n' + call).then(
    (text) => reply(id, text),
    (error) => reply(id, JSON.stringify({ err: String(error) })));
  globalThis.tovanBridgeToken = (value) => {
    token = value;
    const calls = waiting;
    waiting = [];
    for (const [id, call] of calls) send(id, call);
  };
  document.addEventListener('tovan-bridge-call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const split = detail.indexOf(':');
    const id = detail.slice(0, split);
    const call = detail.slice(split + 1);
    if (token === null) waiting.push([id, call]); else send(id, call);
  });
})();)JS";
}

std::string bridge_token_script(const std::string& token)
{
    // The token may arrive before the bridge's script has run in the new document.
    std::string quoted = nlohmann::json(token).dump();
    return "globalThis.tovanBridgeToken ? globalThis.tovanBridgeToken(" + quoted +
           ") : (globalThis.tovanBridgePendingToken = " + quoted + ");";
}

std::string new_bridge_token()
{
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Without randomness no page could be told from another; better no bridge at all.
        std::fprintf(stderr, "Tovan: no random bytes for the command bridge\n");
        std::abort();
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
