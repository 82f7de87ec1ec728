/*
 * Tests the bridge's message handling: decoding a page's command into a name plus either JSON
 * arguments or a byte payload, refusing malformed commands with fixed sentences, reading lone
 * surrogate escapes as U+FFFD, splitting a token line off the call, making tokens, and encoding
 * replies. Each test calls these free functions directly on literal text, and no state is shared
 * between tests.
 */
#include "framework/gtk/bridge_script.h"

#include "base/json.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

TEST(BridgeMessage, CallsAreReadFromTheirJson)
{
    // An "args" object comes back as JSON, not as bytes, with its nested array intact.
    Result<BridgeCall> call = decode_bridge_message(R"({"cmd":"tovan_notify","args":{"title":"Hi","n":[1,2]}})");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->name, "tovan_notify");
    EXPECT_FALSE(call->args.is_bytes());
    EXPECT_EQ(call->args.json(), (nlohmann::json{{"title", "Hi"}, {"n", {1, 2}}}));

    // A message without "args" yields an empty object rather than null.
    Result<BridgeCall> without_args = decode_bridge_message(R"({"cmd":"tovan_voice_state"})");
    ASSERT_TRUE(without_args) << without_args.error();
    EXPECT_EQ(without_args->args.json(), nlohmann::json::object());

    // A "bytes" array turns the call into a byte call; 0 and 255 are both accepted.
    Result<BridgeCall> bytes = decode_bridge_message(R"({"cmd":"upload","bytes":[0,127,255]})");
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(bytes->args.is_bytes());
    EXPECT_EQ(bytes->args.bytes(), (std::vector<std::uint8_t>{0, 127, 255}));
}

TEST(BridgeMessage, MalformedCallsAreRefusedWithASentence)
{
    struct Case {
        const char* message;
        const char* error;
    } cases[] = {
        {"not json", "The command message is not a JSON object."},
        {"[1,2]", "The command message is not a JSON object."},
        {R"({"args":{}})", "The command name must be a string."},
        {R"({"cmd":7})", "The command name must be a string."},
        {R"({"cmd":"x","bytes":"AAEC"})", "The command's byte payload is not an array."},
        {R"({"cmd":"x","bytes":[1,256]})", "The command's byte payload holds a value that is not a byte."},
        {R"({"cmd":"x","bytes":[-1]})", "The command's byte payload holds a value that is not a byte."},
        {R"({"cmd":"x","bytes":[1.5]})", "The command's byte payload holds a value that is not a byte."},
    };
    // Each malformed message must fail with exactly its listed sentence, so rewording an error in
    // the decoder breaks this test. For bytes, 256, -1 and 1.5 are each outside the whole numbers
    // 0 to 255.
    for (const Case& c : cases) {
        Result<BridgeCall> call = decode_bridge_message(c.message);
        ASSERT_FALSE(call) << c.message;
        EXPECT_EQ(call.error(), c.error) << c.message;
    }
}

TEST(BridgeMessage, ArgumentsNestedBeyondTheJsonDepthLimitAreRefused)
{
    auto nested = [](int depth) {
        return R"({"cmd":"x","args":{"v":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
    };
    // The message's own object and "args" count as two levels.
    EXPECT_TRUE(decode_bridge_message(nested(max_json_depth - 2)));
    // At 100000 levels the parse itself fails, and the decoder reports it as text that is not a
    // JSON object, not as a separate depth error.
    Result<BridgeCall> deep = decode_bridge_message(nested(100000));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "The command message is not a JSON object.");
}

TEST(BridgeMessage, HalvesOfSurrogatePairsAreReadAsTheReplacementCharacter)
{
    // The UTF-8 encoding of U+FFFD.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* text; // the JSON string's content, escapes as JSON writes them
        std::string expected;
    } cases[] = {
        {R"(a\ud800b)", "a" + replacement + "b"},
        {R"(\uDFFF)", replacement},
        {R"(end\ud83d)", "end" + replacement},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\ud800\ud800\udc00)", replacement + "\xF0\x90\x80\x80"},
        {R"(\udc00\ud800)", replacement + replacement},
        {R"(\ud800\n)", replacement + "\n"},
        // An escaped backslash followed by the letters of an escape is plain text.
        {R"(\\ud800)", R"(\ud800)"},
        {R"(\\\ud800)", "\\" + replacement},
        {R"(\u00e9\ud800)", "\xC3\xA9" + replacement},
    };
    for (const Case& c : cases) {
        std::string message = std::string(R"({"cmd":"x","args":{"text":")") + c.text + R"("}})";
        Result<BridgeCall> call = decode_bridge_message(message);
        ASSERT_TRUE(call) << message << ": " << call.error();
        EXPECT_EQ(call->args.json()["text"], c.expected) << message;
    }
    // The command name is read the same way.
    Result<BridgeCall> named = decode_bridge_message(R"({"cmd":"x\udbff","args":{}})");
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->name, "x" + replacement);
    // An escape cut short is still no JSON.
    EXPECT_FALSE(decode_bridge_message(R"({"cmd":"x","args":{"text":"\ud8"}})"));
}

TEST(BridgeMessage, EnvelopeSplitsTheTokenFromTheCall)
{
    // The token is everything before the first newline. The escaped "\n" inside the JSON is left
    // as it is, so only a raw newline splits.
    Result<BridgeEnvelope> envelope = open_bridge_envelope("abc123\n{\"cmd\":\"x\",\"args\":{\"text\":\"a\\nb\"}}");
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(envelope->token, "abc123");
    EXPECT_EQ(envelope->call, "{\"cmd\":\"x\",\"args\":{\"text\":\"a\\nb\"}}");
    // A message with no newline, or with an empty token before the newline, is refused.
    for (const char* message : {"{\"cmd\":\"x\"}", "\n{\"cmd\":\"x\"}"})
        EXPECT_FALSE(open_bridge_envelope(message)) << message;
}

TEST(BridgeMessage, TokensAreFreshAndHex)
{
    std::string first = new_bridge_token();
    std::string second = new_bridge_token();
    // A token is 32 lowercase hex characters, and two calls in a row must give different tokens.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(first, second);
}

TEST(BridgeReply, RepliesAreJsonWhateverTheyCarry)
{
    // Holds a quote, a closing script tag, a backslash, U+2028 and a four-byte character; each
    // must survive a round trip through the reply.
    const std::string tricky = "\"</script>\\\u2028\xF0\x9F\x98\x80";
    struct Case {
        PageReply reply;
        nlohmann::json expected;
    } cases[] = {
        {PageReply{PageReplyKind::Resolved, nullptr}, {{"ok", nullptr}}},
        {PageReply{PageReplyKind::Resolved, {{"text", tricky}}}, {{"ok", {{"text", tricky}}}}},
        {PageReply{PageReplyKind::Rejected, tricky}, {{"err", tricky}}},
    };
    for (const Case& c : cases) {
        // A resolved reply becomes {"ok": value} and a rejected one {"err": message}, checked by
        // parsing the text back.
        std::string text = encode_bridge_reply(c.reply);
        EXPECT_EQ(nlohmann::json::parse(text), c.expected) << text;
    }
    // Text that is not UTF-8 cannot break the reply.
    std::string broken = encode_bridge_reply(PageReply{PageReplyKind::Rejected, std::string("a\xFF"
                                                                                            "b")});
    // Only that the reply parses is checked, not what replaces the invalid 0xFF byte.
    EXPECT_TRUE(nlohmann::json::accept(broken)) << broken;
}

} // namespace
} // namespace tovan
