#pragma once

// The page promises the command bridge has yet to settle. Internal to src/framework/gtk.
//
// A command may be answered on any thread, and the core copies, moves and drops its reply sink
// wherever the answer takes it. So a sink holds only a number; the WebKit and JavaScriptCore
// objects that settle the page's promise stay here, on the main thread, from the message's
// arrival until the sink is called (which the core does on the main thread) or the backend goes.

#include "framework/backend.h"
#include "framework/gtk/gobject_ref.h"

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace tovan {

struct ScriptMessageReplyTraits {
    static void ref(WebKitScriptMessageReply* reply) { webkit_script_message_reply_ref(reply); }
    static void unref(WebKitScriptMessageReply* reply) { webkit_script_message_reply_unref(reply); }
};

using ScriptMessageReplyRef = GObjectRef<WebKitScriptMessageReply, ScriptMessageReplyTraits>;

// Main thread only, but for the sinks it hands out: those may be copied and dropped anywhere.
class BridgeReplies final : public std::enable_shared_from_this<BridgeReplies> {
public:
    // Keeps the reply and the context its answer is made in, and answers the sink that settles
    // it. A sink called after the backend has gone does nothing.
    PageReplySink hold(JSCContext* context, WebKitScriptMessageReply* reply);

    // Settles a promise at once, for messages refused before any command sees them.
    static void settle_now(JSCContext* context, WebKitScriptMessageReply* reply, const PageReply& answer);

    // The promises still waiting.
    std::size_t pending() const { return m_pending.size(); }

private:
    struct Pending {
        GObjectRef<JSCContext> context;
        ScriptMessageReplyRef reply;
    };

    void settle(std::uint64_t id, const PageReply& answer);

    std::unordered_map<std::uint64_t, Pending> m_pending;
    std::uint64_t m_next_id = 0;
};

} // namespace tovan
