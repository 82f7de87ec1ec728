/*
 * Tests the check of a decision challenge. A payload is hex text, signed with the test confirm key
 * under the "tovan-decision-challenge-v1" label. The check either refuses it with a user-facing
 * message, following a fixed order of rules, or passes it through a local-auth prompt to a proof
 * signed over the payload and the method name. Before each test the fixture writes a Studio
 * identity file for `port` and takes `now` from the test clock. `challenge` builds a valid JSON
 * challenge expiring 60 s after `now`, and `check` signs the payload itself unless given a MAC.
 * The platform's local_auth scripts the prompt's reply and records each prompt's reason, so tests
 * can count prompts, hold one open from another thread, or let the manual clock withdraw it.
 */
#include "confirm/decision_check.h"

#include <gtest/gtest.h>

#include <future>

#include "confirm/confirm_commands.h"
#include "confirm_test_support.h"

namespace tovan {
namespace {

using namespace confirm_testing;

// The same port goes into the identity file in SetUp and into every check_decision_challenge call
// below.
constexpr std::uint16_t port = 4317;

class DecisionCheckTest : public ConfirmTest {
protected:
    void SetUp() override
    {
        ConfirmTest::SetUp();
        // The identity file has to exist before any check can pass; NoIdentityFileNoCheck deletes
        // the folder to see the refusal instead.
        write_identity_file(studio_folder(), port);
        // Taken from the fixture's clock, not the wall clock, so exp values built from `now` (exp
        // = now, now + 600000) sit exactly on the limits the cases test.
        now = unix_time_ms(clock);
    }

    nlohmann::json challenge(nlohmann::json changes = nlohmann::json::object()) const
    {
        // A challenge that passes every rule; `changes` then replaces or adds whole top-level
        // members, so {"v", 2} alters only the version and {"summary", …} adds a member.
        nlohmann::json value = {{"v", 1},
                                {"nonce", "n-1"},
                                {"taskId", "task-1"},
                                {"requestId", "request-1"},
                                {"decision", "allow-once"},
                                {"exp", now + 60000}};
        value.update(changes);
        return value;
    }

    static std::string signed_mac(std::string_view payload)
    {
        // Signs the payload string as given, i.e. the hex text and not the decoded JSON. The
        // refusal cases show that only this exact lower-case, 64-character form is accepted.
        return sign_message(test_confirm_key(), {"tovan-decision-challenge-v1", payload});
    }

    Result<DecisionProof> check(const std::string& payload, std::optional<std::string> mac = std::nullopt)
    {
        // Without an explicit MAC the payload is always signed correctly, so a case giving only a
        // payload tests the rules that come after the MAC.
        return check_decision_challenge(app(), port, payload, mac ? *mac : signed_mac(payload));
    }

    // A check on a thread of its own, whose prompt the test answers.
    std::future<Result<DecisionProof>> check_later(const std::string& payload)
    {
        // The lambda captures `this`, so the future has to be waited on before the fixture is torn
        // down; both tests using it call get() before ending.
        return std::async(std::launch::async, [this, payload] { return check(payload); });
    }

    std::uint64_t now = 0;
};

std::string upper(std::string text)
{
    // The cast to unsigned char keeps toupper defined for bytes above 127; only ASCII letters
    // change, so hex digits 0-9 stay as they are.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each case breaks one rule and passes every rule checked before it, so the expected message shows
// the order. For example, "version before members" has no nonce or taskId, yet it reports the
// version, so the version is checked before completeness.
TEST_F(DecisionCheckTest, RefusesInTheOrderOfItsRules)
{
    const std::string not_from_studio = "That request isn't from this Studio.";
    const std::string incomplete = "That request isn't complete.";
    const std::string version = "That request is from another version of Tovan.";
    const std::string not_a_yes = "Only a yes needs confirming.";
    std::string good = hex_of(challenge().dump());
    std::string mixed_case = good;
    // Upper-cases the first hex letter of a valid payload. The result is then signed as is, so
    // only the payload's letter case can cause the refusal.
    mixed_case[mixed_case.find_first_of("abcdef")] = 'A';
    // The JSON is padded with spaces to 4096 bytes, which hex-encodes to 8192 characters, and one
    // digit makes 8193. The passing test uses the same 8192 without the extra digit.
    std::string padded_8193 = hex_of(challenge().dump() + std::string(4096 - challenge().dump().size(), ' ')) + "0";
    struct Case {
        std::string name;
        std::string payload;
        std::optional<std::string> mac;
        std::string expected;
    } cases[] = {
        {"empty payload", "", std::nullopt, not_from_studio},
        {"8193 characters", padded_8193, std::nullopt, not_from_studio},
        {"upper-case mac", good, upper(signed_mac(good)), not_from_studio},
        {"63-character mac", good, signed_mac(good).substr(0, 63), not_from_studio},
        {"65-character mac", good, signed_mac(good) + "0", not_from_studio},
        {"mac of another payload", good, signed_mac(good + "00"), not_from_studio},
        {"upper-case digit under a good mac", mixed_case, std::nullopt, not_from_studio},
        {"odd length under a good mac", good + "0", std::nullopt, not_from_studio},
        {"not JSON", hex_of("not json"), std::nullopt, incomplete},
        {"v 2", hex_of(challenge({{"v", 2}}).dump()), std::nullopt, version},
        {"v 1.0", hex_of(R"({"v":1.0,"nonce":"n","taskId":"t","requestId":"r","decision":"always","exp":1})"),
         std::nullopt, version},
        {"v as text", hex_of(challenge({{"v", "1"}}).dump()), std::nullopt, version},
        {"not an object", hex_of("[1]"), std::nullopt, version},
        {"no taskId", hex_of([&] {
             // Drops one required member from an otherwise valid challenge, which is refused as
             // incomplete, not as a version problem.
             auto c = challenge();
             c.erase("taskId");
             return c.dump();
         }()),
         std::nullopt, incomplete},
        {"nonce a number", hex_of(challenge({{"nonce", 7}}).dump()), std::nullopt, incomplete},
        {"negative exp", hex_of(challenge({{"exp", -1}}).dump()), std::nullopt, incomplete},
        {"version before members", hex_of(R"({"v":2})"), std::nullopt, version},
        {"deny", hex_of(challenge({{"decision", "deny"}}).dump()), std::nullopt, not_a_yes},
        {"another letter case", hex_of(challenge({{"decision", "Allow-once"}}).dump()), std::nullopt, not_a_yes},
        {"exp = now", hex_of(challenge({{"exp", now}}).dump()), std::nullopt,
         "That request ran out of time. Try again."},
        {"exp = now + 600001", hex_of(challenge({{"exp", now + 600001}}).dump()), std::nullopt, not_from_studio},
    };
    // The last two cases bound exp. exp equal to now is already out of time, and a value more than
    // 600000 ms ahead is refused as not from this Studio, while exactly now + 600000 passes in the
    // next test.
    for (const Case& c : cases) {
        Result<DecisionProof> result = check(c.payload, c.mac);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
    EXPECT_TRUE(platform.local_auth->reasons().empty()) << "a refused check prompts nobody";
}

// A summary in the challenge becomes the prompt's title. " Ship\tthe  release. " turns into "Ship
// the release", with whitespace runs collapsed to one space and the trailing full stop dropped.
// Without a summary, a default title is quoted.
TEST_F(DecisionCheckTest, PassedCheckAnswersTheProofOverThePayloadAsReceived)
{
    struct Case {
        std::string name;
        std::string payload;
        std::string reason;
    } cases[] = {
        {"exp = now + 600000, no summary", hex_of(challenge({{"exp", now + 600000}}).dump()),
         "confirm \u201cConfirm this Tovan decision\u201d"},
        {"8192 characters with a summary", hex_of([&] {
             // Padded to 4096 JSON bytes, i.e. 8192 hex characters, the longest payload that
             // passes. It also shows that read-only-always is accepted as a yes alongside
             // allow-once.
             std::string text =
                 challenge({{"summary", " Ship\tthe  release. "}, {"decision", "read-only-always"}}).dump();
             return text + std::string(4096 - text.size(), ' ');
         }()),
         "confirm \u201cShip the release\u201d"},
    };
    for (const Case& c : cases) {
        platform.local_auth->script(LocalAuthReply::Passed);
        Result<DecisionProof> result = check(c.payload);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
        // The platform's default method here is password, so the proof and the method both name
        // "password".
        EXPECT_EQ(result->method, "password");
        EXPECT_EQ(result->proof, sign_message(test_confirm_key(), {"tovan-decision-proof-v1", c.payload, "password"}));
        EXPECT_EQ(platform.local_auth->reasons().back(), c.reason) << c.name;
    }
    // Hex text always has an even length, which is why the odd-length refusal case above can only
    // come from an added digit.
    EXPECT_EQ(hex_of(challenge().dump()).size() % 2, 0u);
}

// A cancelled prompt maps to the short error "cancelled", and a failed prompt maps to a message
// saying nothing was decided.
TEST_F(DecisionCheckTest, OutcomesOfThePrompt)
{
    std::string payload = hex_of(challenge().dump());
    platform.local_auth->script(LocalAuthReply::Cancelled);
    EXPECT_EQ(check(payload).error(), "cancelled");
    platform.local_auth->script(LocalAuthReply::Failed);
    EXPECT_EQ(check(payload).error(), "The check didn't pass. Nothing was decided.");

    // Without a way to check the user the check passes without a prompt, naming "none".
    platform.local_auth->set_method(LocalAuthMethod::None);
    std::size_t prompts = platform.local_auth->reasons().size();
    Result<DecisionProof> passed = check(payload);
    ASSERT_TRUE(passed.ok()) << passed.error();
    EXPECT_EQ(passed->method, "none");
    // The proof signs "none" in place of "password", so for the same payload it differs from a
    // prompted pass.
    EXPECT_EQ(passed->proof, sign_message(test_confirm_key(), {"tovan-decision-proof-v1", payload, "none"}));
    EXPECT_EQ(platform.local_auth->reasons().size(), prompts);
}

TEST_F(DecisionCheckTest, NoIdentityFileNoCheck)
{
    // Deleting the Studio folder also deletes the identity file written in SetUp.
    std::filesystem::remove_all(studio_folder());
    EXPECT_EQ(check(hex_of(challenge().dump())).error(), "This Studio has no identity file.");
}

// While one check's prompt is open, a second check and turning confirming off are both refused
// with the same message. Turning it on still succeeds, and decision_check_idle reports busy until
// the prompt is answered.
TEST_F(DecisionCheckTest, OpenPromptHoldsTheLockAgainstChecksAndTurnOff)
{
    std::string payload = hex_of(challenge().dump());
    auto first = check_later(payload);
    // Waits in real time until the background check has opened its one prompt, so the calls below
    // run while that prompt is open.
    ASSERT_TRUE(platform.local_auth->wait_for_open(1, real_limit));

    EXPECT_EQ(check(payload).error(), "Another check is already open.");
    // Turning confirming on is allowed during an open prompt; only turning it off is refused, and
    // the setting stays on.
    ASSERT_TRUE(set_decision_confirm_task(app(), app_folder(), 0, true).ok());
    Result<ConfirmState> off = set_decision_confirm_task(app(), app_folder(), 0, false);
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error(), "Another check is already open.");
    EXPECT_TRUE(decision_confirm_is_on(app_folder()));
    EXPECT_FALSE(decision_check_idle(app())) << "the panel stays while a prompt is open";
    EXPECT_EQ(platform.local_auth->reasons().size(), 1u);

    // reply_next answers the open prompt; the background check then ends with a proof and the
    // check becomes idle again.
    ASSERT_TRUE(platform.local_auth->reply_next(LocalAuthReply::Passed));
    ASSERT_EQ(first.wait_for(real_limit), std::future_status::ready);
    EXPECT_TRUE(first.get().ok());
    EXPECT_TRUE(decision_check_idle(app()));
}

// On the manual clock, an unanswered prompt is withdrawn (invalidated) at 300 s. If the withdrawal
// itself brings a Failed reply, that reply ends the check at once. If nothing answers, the check
// waits 5 more seconds and then ends as "cancelled".
TEST_F(DecisionCheckTest, UnansweredPromptIsWithdrawnAfter300SecondsThenAwaited5More)
{
    struct Case {
        std::optional<LocalAuthReply> on_invalidate;
        std::string expected;
    } cases[] = {
        {std::nullopt, "cancelled"},
        {LocalAuthReply::Failed, "The check didn't pass. Nothing was decided."},
    };
    // exp is at the 10-minute limit, well past the 305 s the clock is moved in each case.
    std::string payload = hex_of(challenge({{"exp", now + 600000}}).dump());
    for (const Case& c : cases) {
        platform.local_auth->set_reply_on_invalidate(c.on_invalidate);
        // The invalidation count carries over between cases, so each case compares with the count
        // it started from.
        int invalidated = platform.local_auth->invalidations();
        auto pending = check_later(payload);
        // Waits until the check is asleep on the manual clock, so the advances below reach its
        // timer instead of happening before it starts.
        ASSERT_TRUE(clock.wait_for_sleepers(1, real_limit));
        // At 299 s nothing is withdrawn yet; the 300th second brings exactly one invalidation.
        clock.advance(std::chrono::seconds(299));
        EXPECT_EQ(platform.local_auth->invalidations(), invalidated);
        clock.advance(std::chrono::seconds(1));
        if (!c.on_invalidate) {
            // After withdrawing, the check sleeps again for its 5 s. The 50 ms real wait shows it
            // has not ended before that time is advanced.
            ASSERT_TRUE(clock.wait_for_sleepers(1, real_limit));
            EXPECT_EQ(platform.local_auth->invalidations(), invalidated + 1);
            EXPECT_NE(pending.wait_for(50ms), std::future_status::ready) << "still awaited after the withdrawal";
            clock.advance(std::chrono::seconds(5));
        }
        ASSERT_EQ(pending.wait_for(real_limit), std::future_status::ready);
        EXPECT_EQ(pending.get().error(), c.expected);
        EXPECT_EQ(platform.local_auth->invalidations(), invalidated + 1);
        // Answers any prompt still held open, so the next case starts with no open prompt.
        while (platform.local_auth->reply_next(LocalAuthReply::Cancelled)) {}
    }
}

// Surrounding spaces and trailing full stops are dropped, even when spaces separate the stops, and
// the rest is quoted in curly quotes. A title with nothing left gives the generic reason, and a
// full stop inside the title stays. The turn-off title is given unquoted, with its first letter
// lower-cased.
TEST(LocalAuthReason, QuotesTheTitleWithoutTrailingFullStops)
{
    struct Case {
        std::string title;
        std::string reason;
    } cases[] = {
        {"Turn off confirming Tovan decisions", "turn off confirming Tovan decisions"},
        {"  Ship it. ", "confirm \u201cShip it\u201d"},
        {"Ship it . . ", "confirm \u201cShip it\u201d"},
        {"...", "confirm a Tovan decision"},
        {"", "confirm a Tovan decision"},
        {"v1.2 out", "confirm \u201cv1.2 out\u201d"},
    };
    for (const Case& c : cases) EXPECT_EQ(local_auth_reason(c.title), c.reason) << c.title;
}

// The method is cached for 120000 ms. At 119999 ms the change to None is still not seen and the
// service has been asked only once; one more millisecond makes the next call ask again.
// value_or(TouchId) turns a failed lookup into a value neither expectation matches.
TEST_F(DecisionCheckTest, MethodIsAskedAtMostOncePer120Seconds)
{
    auto method = [&] { return local_auth_method(app()).value_or(LocalAuthMethod::TouchId); };
    EXPECT_EQ(method(), LocalAuthMethod::Password);
    platform.local_auth->set_method(LocalAuthMethod::None);
    clock.advance(std::chrono::milliseconds(119999));
    EXPECT_EQ(method(), LocalAuthMethod::Password);
    EXPECT_EQ(platform.local_auth->method_calls(), 1);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(method(), LocalAuthMethod::None);
    EXPECT_EQ(platform.local_auth->method_calls(), 2);
}

// A lookup that fails makes the check fail without any prompt. The failure is never cached, and it
// is still reported outward as password.
TEST_F(DecisionCheckTest, AServiceThatCannotTellItsMethodFailsTheCheckAndIsNeverCached)
{
    // As a polkit that did not answer in time, or answered with an error.
    platform.local_auth->set_method_failure("polkit did not answer");
    std::string payload = hex_of(challenge().dump());
    Result<DecisionProof> checked = check(payload);
    ASSERT_FALSE(checked.ok()) << "passed as " << checked->method;
    EXPECT_EQ(checked.error(), "The check didn't pass. Nothing was decided.");
    EXPECT_TRUE(platform.local_auth->reasons().empty()) << "no prompt without a method";

    EXPECT_FALSE(local_auth_method(app()).ok());
    // Told to the Studio and the page as the password check it is, never as "none".
    EXPECT_EQ(reported_local_auth_method(app()), LocalAuthMethod::Password);
    // Right after a failure, with no time advanced, the next lookup asks the service again and
    // sees the new method.
    int calls = platform.local_auth->method_calls();
    platform.local_auth->set_method(LocalAuthMethod::None);
    EXPECT_EQ(local_auth_method(app()).value_or(LocalAuthMethod::TouchId), LocalAuthMethod::None)
        << "a failure is asked again at once";
    EXPECT_EQ(platform.local_auth->method_calls(), calls + 1);
}

} // namespace
} // namespace tovan
