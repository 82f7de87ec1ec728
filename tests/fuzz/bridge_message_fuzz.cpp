// The bridge's readers of what a page posts to the message handler, on any text.
//
// An envelope that opens splits the message at its first line feed into a non-empty token and
// the call, which put together give the message back. A call that decodes is written again as
// a message the page's script could have sent ({"cmd", "args"} or {"cmd", "bytes"}), and that
// message decodes to the same name and the same arguments. A refusal gives one of the
// bridge's sentences. The reply to a page reads back as {"ok": value} or {"err": text}.

#include "framework/gtk/bridge_script.h"
#include "tests/fuzz/fuzz_check.h"

#include <string>

namespace {

using tovan::BridgeCall;
using tovan::fuzz::printable;

bool is_known_refusal(const std::string& message)
{
    return tovan::fuzz::is_one_of(message, {
                                               "The command message is not a JSON object.",
                                               "The command name must be a string.",
                                               "The command's byte payload is not an array.",
                                               "The command's byte payload holds a value that is not a byte.",
                                           });
}

void check_envelope(std::string_view message)
{
    auto envelope = tovan::open_bridge_envelope(message);
    std::size_t line_feed = message.find('\n');
    bool has_token = line_feed != std::string_view::npos && line_feed > 0;
    FUZZ_CHECK(envelope.ok() == has_token, "message " + printable(message));
    if (!envelope) {
        FUZZ_CHECK(envelope.error() == "The command message has no page token.", printable(envelope.error()));
        return;
    }
    FUZZ_CHECK(!envelope->token.empty() && envelope->token.find('\n') == std::string::npos,
               "message " + printable(message));
    FUZZ_CHECK(std::string(envelope->token) + "\n" + std::string(envelope->call) == message,
               "message " + printable(message));
}

std::string written_again(const BridgeCall& call)
{
    nlohmann::json message = nlohmann::json::object();
    message["cmd"] = call.name;
    if (call.args.is_bytes()) {
        message["bytes"] = call.args.bytes();
    } else {
        message["args"] = call.args.json();
    }
    return message.dump();
}

void check_call(std::string_view text)
{
    auto call = tovan::decode_bridge_message(text);
    if (!call) {
        FUZZ_CHECK(is_known_refusal(call.error()),
                   "call " + printable(text) + " refused with " + printable(call.error()));
        return;
    }
    std::string again = written_again(*call);
    auto context = [&] { return "call " + printable(text) + " written again as " + printable(again); };
    auto decoded = tovan::decode_bridge_message(again);
    FUZZ_CHECK(decoded.ok(), context() + ", which is refused: " + decoded.error());
    FUZZ_CHECK(decoded->name == call->name, context());
    FUZZ_CHECK(decoded->args.is_bytes() == call->args.is_bytes(), context());
    FUZZ_CHECK(decoded->args.bytes() == call->args.bytes(), context());
    FUZZ_CHECK(decoded->args.json() == call->args.json(), context());
}

void check_reply(std::string_view text)
{
    // Page replies carry values that commands made, often from page text; any string must go
    // back as JSON the page can read.
    for (auto kind : {tovan::PageReplyKind::Resolved, tovan::PageReplyKind::Rejected}) {
        tovan::PageReply reply{kind, nlohmann::json(std::string(text))};
        std::string encoded = tovan::encode_bridge_reply(reply);
        nlohmann::json read = nlohmann::json::parse(encoded, nullptr, false);
        const char* field = kind == tovan::PageReplyKind::Resolved ? "ok" : "err";
        FUZZ_CHECK(read.is_object() && read.size() == 1 && read.contains(field) && read[field].is_string(),
                   "reply " + printable(encoded));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view message = tovan::fuzz::as_text(data, size);
    check_envelope(message);
    check_call(message);
    if (auto envelope = tovan::open_bridge_envelope(message)) check_call(envelope->call);
    check_reply(message);
    return 0;
}
