#pragma once

// The page side of the command bridge and the messages it exchanges with the native side.
//
// Two scripts are injected at document start, into the top frame only:
// - in the page's own script world, `window.tovanInvoke(name, args)`, which returns a Promise;
// - in a script world of the bridge's own, the only holder of the script message handler.
// The two talk through DOM events on the document, carrying strings. Since the handler exists
// only in the bridge's world, and that world runs code only in the top frame, a frame inside the
// page has no way to post a command message: a cross-origin frame can reach neither the top
// document nor its functions. A same-origin frame can script its parent, and so call
// `parent.tovanInvoke`; it then acts as the top page, which it could do anyway.
//
// Nothing a page writes says who sent a message. WebKit hands a page's new window (window.open)
// the opener's script message handler, so messages of both arrive at one handler; to tell them
// apart, the native side gives the bridge's world of every document a token of its own, which
// the bridge puts before each message. A page cannot read another world's variables, so it
// cannot learn or forge a token; a new document gets a new token when it commits, so a page
// about to be replaced stops being heard. The caller's window label and page URL are then taken
// from the web view that owns the token, never from the page.

#include "base/result.h"
#include "framework/backend.h"
#include "framework/command_args.h"

#include <string>
#include <string_view>

namespace tovan {

inline constexpr const char* BRIDGE_WORLD = "tovan-bridge";
inline constexpr const char* BRIDGE_HANDLER = "tovan";

// Defines window.tovanInvoke; for the page's world.
std::string page_world_bridge_script();
// Forwards calls to the message handler and replies back; for the bridge's world. Calls made
// before the document has its token wait for it.
std::string bridge_world_script();
// Gives the document in the bridge's world its token; run in that world.
std::string bridge_token_script(const std::string& token);
// A new random token.
std::string new_bridge_token();

// A message as the bridge's world posts it: the document's token, a line feed, and the call.
struct BridgeEnvelope {
    std::string token;
    std::string call;
};
Result<BridgeEnvelope> open_bridge_envelope(std::string_view message);

struct BridgeCall {
    std::string name;
    CommandArgs args;
};

// Reads one message of page_world_bridge_script: a JSON object with the command name under
// "cmd" and either the arguments under "args" (absent means an empty object) or a byte payload
// under "bytes" (an array of numbers from 0 to 255).
Result<BridgeCall> decode_bridge_message(std::string_view message);

// The JSON text that settles the page's promise: {"ok": value} or {"err": text}.
std::string encode_bridge_reply(const PageReply& reply);

} // namespace tovan
