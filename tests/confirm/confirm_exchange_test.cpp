/*
 * Tests the messages of decision confirmation. It covers the exact signed JSON bodies for the
 * Studio, how the confirm key comes from a port's identity file, the small JSON and hex readers,
 * and post_studio_json's handling of replies and time limits. It also covers the loops started by
 * start_decision_confirmation, which send hellos, hold waits and answer checks. ConfirmLoops
 * points these loops at a StudioDouble whose wait replies are scripted. Loop sleeps run on the
 * manual clock, so the tests step time with advance and wait_for_sleepers rather than sleeping.
 */
#include "confirm/confirm_exchange.h"

#include <gtest/gtest.h>

#include "confirm/confirm_commands.h"
#include "confirm/confirm_messages.h"
#include "confirm_test_support.h"

namespace tovan {
namespace {

using namespace confirm_testing;

// The expected mac of a message: HMAC-SHA256 under the test confirm key, hex-encoded. Callers join
// the tag and fields with newlines.
std::string hmac_hex(std::string_view message)
{
    ConfirmKey key = test_confirm_key();
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    return hex_encode(hmac_sha256(std::span<const std::uint8_t>(key), bytes));
}

// Bodies are compared as whole strings, so key order (alphabetical in every case), escaping and
// number format all count.
TEST(ConfirmMessages, BodiesAreSignedByteForByte)
{
    ConfirmKey key = test_confirm_key();
    // The hello mac lists the tag, then ts, enabled as 1 or 0, the method name and the platform.
    // For ts 7, off and None that gives tovan-desktop-hello-v1, 7, 0, none, macos. The outcome
    // body escapes the quote in the nonce in JSON but signs the raw nonce. The passed body carries
    // no mac.
    struct Case {
        std::string body;
        std::string expected;
    } cases[] = {
        {confirm_hello_body(key, 1704067200123, true, LocalAuthMethod::Password),
         R"({"enabled":true,"mac":")" + hmac_hex("tovan-desktop-hello-v1\n1704067200123\n1\npassword\nmacos") +
             R"(","method":"password","platform":"macos","ts":1704067200123})"},
        {confirm_hello_body(key, 7, false, LocalAuthMethod::None),
         R"({"enabled":false,"mac":")" + hmac_hex("tovan-desktop-hello-v1\n7\n0\nnone\nmacos") +
             R"(","method":"none","platform":"macos","ts":7})"},
        {confirm_wait_body(key, 1704067200124),
         R"({"mac":")" + hmac_hex("tovan-desktop-wait-v1\n1704067200124") + R"(","ts":1704067200124})"},
        {confirm_outcome_body(key, "n\"1", "cancelled"), R"({"mac":")" +
                                                             hmac_hex("tovan-decision-outcome-v1\nn\"1\ncancelled") +
                                                             R"(","nonce":"n\"1","outcome":"cancelled"})"},
        {confirm_passed_body("n-1", "ab", "password"), R"({"method":"password","nonce":"n-1","proof":"ab"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.body, c.expected);
}

TEST(ConfirmMessages, KeyComesFromTheIdentityFileOfThePort)
{
    ScratchFolder folder;
    HostContext host = HostContext::fixed({{"QMP_DATA_DIR", folder.path().string()}}, std::nullopt);
    // Before the identity file exists there is no key.
    EXPECT_FALSE(derive_confirm_key(host, 4317));
    write_identity_file(folder.path(), 4317);
    std::optional<ConfirmKey> key = derive_confirm_key(host, 4317);
    ASSERT_TRUE(key);
    // Keyed with the 64 hex characters as text, not the bytes they spell.
    EXPECT_EQ(*key, hmac_sha256(identity_key, "tovan-decision-confirm-key-v1"));
    // No identity file for 4318, so no key for that port.
    EXPECT_FALSE(derive_confirm_key(host, 4318));
    // Without QMP_DATA_DIR the identity folder cannot be found, so there is no key.
    EXPECT_FALSE(derive_confirm_key(HostContext::fixed({}, std::nullopt), 4317));
}

TEST(ConfirmMessages, SmallReaders)
{
    nlohmann::json object = {{"a", "x"}, {"n", 1}, {"z", nullptr}};
    // A field counts only if it is a string inside an object. Numbers, null, missing keys and
    // arrays give nothing.
    EXPECT_EQ(json_value_string_field(object, "a"), "x");
    EXPECT_FALSE(json_value_string_field(object, "n"));
    EXPECT_FALSE(json_value_string_field(object, "z"));
    EXPECT_FALSE(json_value_string_field(object, "missing"));
    EXPECT_FALSE(json_value_string_field(nlohmann::json::array({"a"}), "a"));
    // parse_hex_byte takes exactly two hex digits in either case: "aF" gives 0xaf, "g0" and "a"
    // give nothing.
    EXPECT_EQ(parse_hex_byte("aF"), 0xaf);
    EXPECT_EQ(parse_hex_byte("0a"), 0x0a);
    EXPECT_FALSE(parse_hex_byte("g0"));
    EXPECT_FALSE(parse_hex_byte("a"));
}

TEST(StudioExchange, OnlyA200ReplyWithAHeadGivesItsBody)
{
    // The head "HTTP/1.0 200 OK\r\n\r\n" is 19 bytes, so a 64 KiB cut leaves 65536 - 19 = 65517
    // bytes of the 70000-byte body.
    std::string big(70000, 'x');
    // Only a 200 status whose head ends in a blank line gives a body, even an empty one. 204, 500,
    // a head without the blank line and an empty reply give nothing.
    struct Case {
        std::string reply;
        std::optional<std::string> body;
    } cases[] = {
        {"HTTP/1.1 200 Fine thanks\r\nX: y\r\n\r\n{\"ok\":true}", "{\"ok\":true}"},
        {"HTTP/1.0 200\r\n\r\n", ""},
        {"HTTP/1.0 204 No Content\r\n\r\n{}", std::nullopt},
        {"HTTP/1.0 500 Internal Server Error\r\n\r\n{}", std::nullopt},
        {"HTTP/1.0 200 OK\r\n{}", std::nullopt},
        {"", std::nullopt},
        // Cut at 64 KiB, head included.
        {"HTTP/1.0 200 OK\r\n\r\n" + big, big.substr(0, 65536 - 19)},
    };
    for (const Case& c : cases) {
        StudioDouble studio([&](const StudioRequest&) { return c.reply; });
        std::optional<std::string> body = post_studio_json(studio.port(), "/api/desktop-confirm/hello", "{\"a\":1}",
                                                           StudioExchangeLimits{2s, 3s, 3s});
        EXPECT_EQ(body, c.body) << c.reply.substr(0, 40);
        std::vector<StudioRequest> requests = studio.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The request is HTTP/1.0 with Host set to the loopback port, and Content-Length 7 for the
        // 7-byte body {"a":1}.
        EXPECT_EQ(requests[0].head,
                  "POST /api/desktop-confirm/hello HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(studio.port()) +
                      "\r\nContent-Type: application/json\r\nContent-Length: 7");
        EXPECT_EQ(requests[0].body, "{\"a\":1}");
    }
}

TEST(StudioExchange, ASilentStudioEndsTheExchangeWithinItsLimits)
{
    // The double stays silent for 3 s, longer than any of the limits passed below.
    StudioDouble studio([](const StudioRequest&) {
        std::this_thread::sleep_for(3s);
        return std::string();
    });
    auto started = std::chrono::steady_clock::now();
    // Measured on the real steady clock: the exchange gives up and returns nothing well before the
    // double answers.
    EXPECT_FALSE(
        post_studio_json(studio.port(), "/api/desktop-confirm/wait", "{}", StudioExchangeLimits{1s, 1s, 200ms}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

class ConfirmLoops : public ConfirmTest {
protected:
    std::uint16_t studio_port() const { return studio.port(); }

    // Waits answer with the queued replies, then with a failure, which parks the loop.
    std::string answer(const StudioRequest& request)
    {
        // answer runs on the double's server thread, so the queue and the hook are read under the
        // lock.
        std::lock_guard lock(mutex);
        if (request.path == "/api/desktop-confirm/wait" && !wait_replies.empty()) {
            std::string reply = wait_replies.front();
            wait_replies.erase(wait_replies.begin());
            // exchange clears the hook, so it runs once, at the first queued wait, before that
            // reply is sent.
            if (on_first_wait) std::exchange(on_first_wait, nullptr)();
            return reply;
        }
        // Once the queue is empty, waits get a 503.
        if (request.path == "/api/desktop-confirm/wait") return StudioDouble::reply("HTTP/1.0 503 Busy", "{}");
        // Every other path, such as hello or answer, gets a plain 200.
        return StudioDouble::reply("HTTP/1.0 200 OK", "{\"ok\":true}");
    }

    std::mutex mutex;
    std::vector<std::string> wait_replies;
    std::function<void()> on_first_wait;
    // Declared last, so the double starts after the members its handler uses and is destroyed
    // first, stopping its thread before they go.
    StudioDouble studio{[this](const StudioRequest& request) { return answer(request); }};
};

TEST_F(ConfirmLoops, WithoutAnIdentityFileNothingIsSent)
{
    start_decision_confirmation(app(), studio_port());
    // The hello and wait threads both reach a sleep on the manual clock.
    ASSERT_TRUE(clock.wait_for_sleepers(2, real_limit));
    // After 5 s both sleep again, still having sent nothing.
    clock.advance(5s);
    ASSERT_TRUE(clock.wait_for_sleepers(2, real_limit));
    EXPECT_TRUE(studio.requests().empty());
}

TEST_F(ConfirmLoops, HelloReportsTheSettingAndTheMethod)
{
    write_identity_file(studio_folder(), studio_port());
    // Turning the setting on sends a hello at once; starting the loops sends another.
    ASSERT_TRUE(set_decision_confirm_task(app(), app_folder(), studio_port(), true).ok());
    ASSERT_TRUE(studio.wait_for("/api/desktop-confirm/hello", 1));
    start_decision_confirmation(app(), studio_port());
    ASSERT_TRUE(studio.wait_for("/api/desktop-confirm/hello", 2));
    for (const StudioRequest& hello : studio.requests("/api/desktop-confirm/hello")) {
        nlohmann::json body = hello.json();
        EXPECT_EQ(body["enabled"], true);
        EXPECT_EQ(body["method"], "password");
        // The mac covers the ts as sent in the same body.
        std::string ts = std::to_string(body["ts"].get<std::uint64_t>());
        EXPECT_EQ(body["mac"], hmac_hex("tovan-desktop-hello-v1\n" + ts + "\n1\npassword\nmacos"));
    }
    // The loop says so again every 15 s, and says when the setting changed.
    std::filesystem::remove(app_folder() / "decision-confirm-on");
    ASSERT_TRUE(clock.wait_for_sleepers(2, real_limit));
    clock.advance(15s);
    ASSERT_TRUE(studio.wait_for("/api/desktop-confirm/hello", 3));
    EXPECT_EQ(studio.requests("/api/desktop-confirm/hello").back().json()["enabled"], false);
}

TEST_F(ConfirmLoops, ACheckFromAWaitIsAnsweredWithItsProof)
{
    write_identity_file(studio_folder(), studio_port());
    // The check is made after the clock stepped back.
    std::uint64_t exp = unix_time_ms(clock) - 3600000 + 60000;
    std::string payload = hex_of(nlohmann::json{
        {"v", 1}, {"nonce", "inner"}, {"taskId", "t"}, {"requestId", "r"}, {"decision", "always"}, {"exp", exp}}
                                     .dump());
    std::string mac = sign_message(test_confirm_key(), {"tovan-decision-challenge-v1", payload});
    wait_replies = {StudioDouble::reply(
        "HTTP/1.0 200 OK", nlohmann::json{{"check", {{"nonce", "outer"}, {"payload", payload}, {"mac", mac}}}}.dump())};
    // The wall clock steps back an hour while the first wait is answered.
    WallTime first_wall = clock.wall_now();
    on_first_wait = [&] { clock.set_wall(first_wall - 1h); };
    platform.local_auth->script(LocalAuthReply::Passed);

    start_decision_confirmation(app(), studio_port());
    ASSERT_TRUE(studio.wait_for("/api/desktop-confirm/answer", 1));
    nlohmann::json answer = studio.requests("/api/desktop-confirm/answer")[0].json();
    // The answer uses the outer nonce from the wait reply, not the payload's inner one, and the
    // proof signs the payload and the method.
    EXPECT_EQ(answer, (nlohmann::json{{"method", "password"},
                                      {"nonce", "outer"},
                                      {"proof", hmac_hex("tovan-decision-proof-v1\n" + payload + "\npassword")}}));

    ASSERT_TRUE(studio.wait_for("/api/desktop-confirm/wait", 2));
    std::vector<StudioRequest> waits = studio.requests("/api/desktop-confirm/wait");
    std::uint64_t first = waits[0].json()["ts"].get<std::uint64_t>();
    // The first wait's ts is the wall time before the step back, in milliseconds.
    EXPECT_EQ(first, static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(first_wall.time_since_epoch()).count()));
    // The second wait goes out after the wall clock stepped back an hour, yet its ts is first + 1:
    // the ts never goes backward.
    EXPECT_EQ(waits[1].json()["ts"].get<std::uint64_t>(), first + 1);
    for (const StudioRequest& wait : waits) {
        std::string ts = std::to_string(wait.json()["ts"].get<std::uint64_t>());
        EXPECT_EQ(wait.json()["mac"], hmac_hex("tovan-desktop-wait-v1\n" + ts));
    }
}

TEST_F(ConfirmLoops, ARefusedOrCancelledCheckAnswersItsSignedOutcome)
{
    write_identity_file(studio_folder(), studio_port());
    std::string payload = hex_of(nlohmann::json{
        {"v", 1},
        {"nonce", "n"},
        {"taskId", "t"},
        {"requestId", "r"},
        {"decision", "always"},
        {"exp",
         unix_time_ms(clock) + 1000}}.dump());
    std::string mac = sign_message(test_confirm_key(), {"tovan-decision-challenge-v1", payload});
    // The all-zero mac does not verify, so its case gets "failed" without any prompt being
    // scripted. Cancelled and Failed prompts give "cancelled" and "failed".
    struct Case {
        std::string mac;
        std::optional<LocalAuthReply> reply;
        std::string outcome;
    } cases[] = {
        {std::string(64, '0'), std::nullopt, "failed"},
        {mac, LocalAuthReply::Cancelled, "cancelled"},
        {mac, LocalAuthReply::Failed, "failed"},
    };
    // Counts the answers so far, so each round waits for exactly one more.
    std::size_t answered = 0;
    for (const Case& c : cases) {
        if (c.reply) platform.local_auth->script(*c.reply);
        // The outcome is signed with the key of the wait cycle, handed over with the check.
        answer_confirm_check(ConfirmCheckTask{app(), ConfirmCheck{"outer-" + c.outcome, payload, c.mac},
                                              test_confirm_key(), studio_port()});
        ASSERT_TRUE(studio.wait_for("/api/desktop-confirm/answer", ++answered));
        nlohmann::json answer = studio.requests("/api/desktop-confirm/answer").back().json();
        std::string nonce = "outer-" + c.outcome;
        // An outcome carries no proof: its mac signs the outcome tag, the outer nonce and the
        // outcome.
        EXPECT_EQ(answer, (nlohmann::json{{"mac", hmac_hex("tovan-decision-outcome-v1\n" + nonce + "\n" + c.outcome)},
                                          {"nonce", nonce},
                                          {"outcome", c.outcome}}));
    }
}

TEST_F(ConfirmLoops, AWaitAnsweredAtOnceWithoutACheckPausesWhileAHeldOneDoesNot)
{
    write_identity_file(studio_folder(), studio_port());
    const std::string wait = "/api/desktop-confirm/wait";
    // The first wait is held for a second before "{}"; the second is answered "{}" at once, as a
    // program that does not hold its polls would; the third fails.
    wait_replies = {StudioDouble::reply("HTTP/1.0 200 OK", "{}"), StudioDouble::reply("HTTP/1.0 200 OK", "{}")};
    // Advancing 1 s while the first wait is answered makes that reply a held one.
    on_first_wait = [&] { clock.advance(1s); };

    start_decision_confirmation(app(), studio_port());
    ASSERT_TRUE(studio.wait_for(wait, 2)) << "the wait after a held one goes out at once";
    // The hello thread and the wait thread both sleep now; the quick reply paused the loop.
    ASSERT_TRUE(clock.wait_for_sleepers(2, real_limit));
    EXPECT_EQ(studio.requests(wait).size(), 2u);
    // At 2999 ms into the pause no third wait has gone out.
    clock.advance(2999ms);
    ASSERT_TRUE(clock.wait_for_sleepers(2, real_limit));
    EXPECT_EQ(studio.requests(wait).size(), 2u);
    // The last millisecond completes the 3 s pause, and the third wait follows.
    clock.advance(1ms);
    ASSERT_TRUE(studio.wait_for(wait, 3)) << "the loop goes on after the pause";
}

TEST(ConfirmCheckReply, OnlyACompleteCheckCounts)
{
    // A check needs "check" to be an object with string nonce, payload and mac. Extra fields
    // inside or beside it are ignored.
    EXPECT_TRUE(read_confirm_check(R"({"check":{"nonce":"n","payload":"p","mac":"m","x":1},"y":2})"));
    // An empty reply, non-JSON, an array, a check given as a string, or a missing or non-string
    // mac all give nothing.
    for (std::string reply : {"", "{}", "not json", R"({"check":{"nonce":"n","payload":"p"}})",
                              R"({"check":{"nonce":"n","payload":"p","mac":7}})", R"({"check":"n"})", "[]"})
        EXPECT_FALSE(read_confirm_check(reply)) << reply;
}

} // namespace
} // namespace tovan
