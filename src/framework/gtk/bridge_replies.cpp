/*
 * Keeps each page message's reply and JavaScript context under a fresh numeric id on the main
 * thread, and hands out a sink that settles it by that id. The sink holds only a weak reference,
 * so an answer arriving after the BridgeReplies is gone is dropped.
 */
#include "framework/gtk/bridge_replies.h"

#include "framework/gtk/bridge_script.h"

#include <string>
#include <utility>

namespace tovan {

PageReplySink BridgeReplies::hold(JSCContext* context, WebKitScriptMessageReply* reply)
{
    assert(on_gtk_main_thread());
    std::uint64_t id = m_next_id++;
    m_pending.emplace(id, Pending{GObjectRef<JSCContext>::retain(context), ScriptMessageReplyRef::retain(reply)});
    return [replies = weak_from_this(), id](PageReply answer) {
        assert(on_gtk_main_thread() && "the core settles page promises on the main thread");
        if (std::shared_ptr<BridgeReplies> alive = replies.lock()) alive->settle(id, answer);
    };
}

void BridgeReplies::settle(std::uint64_t id, const PageReply& answer)
{
    auto found = m_pending.find(id);
    // The entry is erased before answering, so a second call of the same sink finds nothing and
    // does nothing.
    if (found == m_pending.end()) return;
    Pending pending = std::move(found->second);
    m_pending.erase(found);
    settle_now(pending.context.get(), pending.reply.get(), answer);
}

void BridgeReplies::settle_now(JSCContext* context, WebKitScriptMessageReply* reply, const PageReply& answer)
{
    std::string text = encode_bridge_reply(answer);
    // The encoded reply becomes a string value in the message's own context.
    auto value = GObjectRef<JSCValue>::adopt(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

} // namespace tovan
