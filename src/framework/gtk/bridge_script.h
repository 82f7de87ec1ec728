#pragma once

// The page side of the command bridge and the messages it exchanges with the native side.
//
// One script is injected at document start into the top frame only: it defines
// `window.tovanInvoke(name, args)`, which returns a Promise, and posts each call to the script
// message handler with reply.
//
// WebKit makes the handler reachable from every frame of the page and hands a page's new window
// (window.open) the opener's handler, so a message alone does not say which page sent it. Each
// document therefore gets a token of its own when it commits: 128 random bits that the native
// side passes to the bridge's script, which keeps it in a closure and puts it before every
// message. The native side finds the window by the token and takes the caller's label and page
// URL from that window's web view, never from the message. So:
// - a frame inside the page gets no tovanInvoke; a frame of another origin can reach neither the
//   top page's functions nor its token, and whatever it posts to the handler is refused;
// - a frame of the page's own origin can script its parent, and so call `parent.tovanInvoke`;
//   it then acts as the top page, which it could do anyway;
// - a page's new window calls under its own label;
// - a document that is being replaced keeps its token until the new one commits, and is refused
//   from then on.
//
// The script and the handler live in the page's own script world: a world of their own would
// cost every call a hop between worlds. This is safe because the script runs before any page
// script, takes every built-in it uses at that moment, and hands the token to no page code;
// what a page can reach (the handler itself, the bridge's two functions) is useless without
// the token, and the two functions cannot be replaced.

#include "base/result.h"
#include "framework/backend.h"
#include "framework/command_args.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tovan {

inline constexpr const char* BRIDGE_HANDLER = "tovan";

// The longest call a page may send, in characters as the page counts them (UTF-16 units) of the
// call's JSON text. Far above what any command takes (spoken text and notification texts are
// cut to at most 1500 characters, a decision check is a few hundred), yet it keeps a page from
// making the shell copy and decode hundreds of megabytes on the main thread.
inline constexpr std::size_t BRIDGE_CALL_LIMIT = std::size_t{4} << 20;
// A document's token: 128 random bits in hex.
inline constexpr std::size_t BRIDGE_TOKEN_CHARS = 32;
// The longest message the handler reads: a call, its document's token and the line between them.
inline constexpr std::size_t BRIDGE_MESSAGE_LIMIT = BRIDGE_CALL_LIMIT + BRIDGE_TOKEN_CHARS + 1;
// The refusal of a call or message beyond those limits.
std::string bridge_too_big_text();

// Defines window.tovanInvoke. Calls made before the document has its token wait for it.
std::string bridge_script();
// Gives the document its token (a later one replaces it).
std::string bridge_token_script(const std::string& token);
// A new random token.
std::string new_bridge_token();

// A message as the bridge's script posts it: the document's token, a line feed, and the call.
// Both are views into the message, which nothing copies before its token has been checked.
struct BridgeEnvelope {
    std::string_view token;
    std::string_view call;
};
Result<BridgeEnvelope> open_bridge_envelope(std::string_view message);

struct BridgeCall {
    std::string name;
    CommandArgs args;
};

// Reads the call of one message: a JSON object with the command name under
// "cmd" and either the arguments under "args" (absent means an empty object) or a byte payload
// under "bytes" (an array of numbers from 0 to 255). A page's text may hold half of a UTF-16
// surrogate pair, which JSON writes as an escape but which no Unicode text can hold: each such
// half is read as U+FFFD, the replacement character, as the web platform reads such text.
Result<BridgeCall> decode_bridge_message(std::string_view message);

// The JSON text that settles the page's promise: {"ok": value} or {"err": text}.
std::string encode_bridge_reply(const PageReply& reply);

} // namespace tovan
