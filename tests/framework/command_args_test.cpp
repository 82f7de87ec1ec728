/*
 * Tests how CommandArgs reads typed values out of a command call's arguments and how CommandReply
 * delivers exactly one answer. The local read helper builds a one-entry ArgSpec, runs
 * CommandArgs::read, then calls the matching typed accessor and turns its value into JSON, so one
 * case table can cover every reader; failure texts are compared with failure_for. The reader tests
 * cover JSON objects, non-object values, bytes payloads, exact key matching, stopping at the first
 * failing key, and the process ending when a body asks for an unlisted key. The reply tests record
 * outcomes through Delivered and check that the first answer wins, that the last copy rejects on
 * destruction, that a moved-from reply answers nothing, that racing threads answer once, and that
 * delivery runs on the answering thread.
 */
#include "framework/command_args.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tovan {
namespace {

// Command name passed to every read; it appears both in the wrapping failure text and inside the
// missing-key and bytes-payload details.
constexpr std::string_view COMMAND = "tovan_tray_state";

// Builds the full error string that CommandArgs::read is expected to give for a key, e.g.
// failure_for("v", "x") gives "invalid args `v` for command `tovan_tray_state`: x".
std::string failure_for(std::string_view key, std::string_view detail)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(COMMAND) + "`: " + std::string(detail);
}

// Maps the test's reader names to ArgType; any name not listed, "count" included, falls through to
// ArgType::Count.
ArgType reader_type(std::string_view reader)
{
    if (reader == "text") return ArgType::Text;
    if (reader == "optional_text") return ArgType::OptionalText;
    if (reader == "boolean") return ArgType::Boolean;
    if (reader == "optional_boolean") return ArgType::OptionalBoolean;
    return ArgType::Count;
}

// Reads key as the named type and answers the value as JSON, or the failure text.
Result<nlohmann::json> read(CommandArgs args, std::string_view reader, std::string_view key)
{
    // A one-entry spec, so read validates only this key; the accessor below must ask for the same
    // key, or the process ends as the death test shows.
    const ArgSpec spec[] = {{key, reader_type(reader)}};
    if (Status read = args.read(COMMAND, spec); !read) return fail(read.error());
    // Optional readers return an optional: the requires-check turns an empty one into JSON null
    // and unwraps a filled one, while plain values convert directly.
    auto to_json = [](const auto& value) -> nlohmann::json {
        if constexpr (requires { value.has_value(); }) {
            if (!value.has_value()) return nullptr;
            return *value;
        } else {
            return value;
        }
    };
    // Switches on the spec's type rather than the reader string, so the accessor called is always
    // the one read validated.
    switch (spec[0].type) {
    case ArgType::Text:
        return to_json(args.text(key));
    case ArgType::OptionalText:
        return to_json(args.optional_text(key));
    case ArgType::Boolean:
        return to_json(args.boolean(key));
    case ArgType::OptionalBoolean:
        return to_json(args.optional_boolean(key));
    case ArgType::Count:
        return to_json(args.count(key));
    }
    // Reached only if the switch matched no enumerator.
    return fail("no such reader");
}

TEST(CommandArgs, ReadersAcceptTheirTypesAndNameEveryMismatch)
{
    // Detail expected when a required key is absent; the optional readers answer null for the same
    // input instead.
    const auto missing = "command tovan_tray_state missing required key v";
    struct Case {
        const char* reader;
        const char* sent;     // the JSON value under "v", or "" for an absent key
        const char* expected; // the value read, as JSON, when the read succeeds
        const char* detail;   // the failure detail otherwise
    } cases[] = {
        {"text", R"("Tovan")", R"("Tovan")", nullptr},
        {"text", R"("")", R"("")", nullptr},
        {"text", "", nullptr, missing},
        {"text", "null", nullptr, "invalid type: null, expected a string"},
        {"text", "true", nullptr, "invalid type: boolean `true`, expected a string"},
        {"text", "12", nullptr, "invalid type: integer `12`, expected a string"},
        {"text", "[]", nullptr, "invalid type: array, expected a string"},
        {"text", "{}", nullptr, "invalid type: object, expected a string"},
        {"optional_text", R"("ab")", R"("ab")", nullptr},
        {"optional_text", "", "null", nullptr},
        {"optional_text", "null", "null", nullptr},
        {"optional_text", "false", nullptr, "invalid type: boolean `false`, expected a string"},
        {"boolean", "true", "true", nullptr},
        {"boolean", "false", "false", nullptr},
        {"boolean", "", nullptr, missing},
        {"boolean", "null", nullptr, "invalid type: null, expected a boolean"},
        {"boolean", R"("true")", nullptr, R"(invalid type: string "true", expected a boolean)"},
        {"boolean", "1", nullptr, "invalid type: integer `1`, expected a boolean"},
        {"optional_boolean", "true", "true", nullptr},
        {"optional_boolean", "", "null", nullptr},
        {"optional_boolean", "null", "null", nullptr},
        {"optional_boolean", "0", nullptr, "invalid type: integer `0`, expected a boolean"},
        {"count", "0", "0", nullptr},
        {"count", "4294967295", "4294967295", nullptr},
        {"count", "", nullptr, missing},
        {"count", "null", nullptr, "invalid type: null, expected an integer from 0 to 4294967295"},
        {"count", "-1", nullptr, "invalid value: integer `-1`, expected an integer from 0 to 4294967295"},
        {"count", "4294967296", nullptr,
         "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
        {"count", "18446744073709551615", nullptr,
         "invalid value: integer `18446744073709551615`, expected an integer from 0 to 4294967295"},
        {"count", "-9223372036854775808", nullptr,
         "invalid value: integer `-9223372036854775808`, expected an integer from 0 to 4294967295"},
        {"count", "1.5", nullptr, "invalid type: floating point `1.5`, expected an integer from 0 to 4294967295"},
        {"count", "2.0", nullptr, "invalid type: floating point `2.0`, expected an integer from 0 to 4294967295"},
        {"count", R"("3")", nullptr, R"(invalid type: string "3", expected an integer from 0 to 4294967295)"},
    };
    // Each case's object also holds an unrelated key "other", so reading "v" is checked next to a
    // key it must ignore.
    for (const auto& c : cases) {
        // Names the case in failure output; an empty sent string is shown as <absent>.
        SCOPED_TRACE(std::string(c.reader) + " of " + (*c.sent ? c.sent : "<absent>"));
        nlohmann::json object = {{"other", 7}};
        // An empty sent string leaves "v" out of the object, which exercises the missing-key path.
        if (*c.sent) object["v"] = nlohmann::json::parse(c.sent);
        auto got = read(CommandArgs::from_json(object), c.reader, "v");
        if (c.expected) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, nlohmann::json::parse(c.expected));
        } else {
            // On an unexpected success the dump shows what was read.
            ASSERT_FALSE(got.ok()) << got->dump();
            EXPECT_EQ(got.error(), failure_for("v", c.detail));
        }
    }
}

// A bytes payload has no keys, so every reader, optional ones included, fails with the same detail
// naming the key, and the bytes stay readable afterwards.
TEST(CommandArgs, BytesPayloadRefusesEveryReaderEvenForOptionalKeys)
{
    auto args = CommandArgs::from_bytes({0x00, 0x01, 0xff});
    const auto expected = failure_for("asking", "command tovan_tray_state expected a value for key asking but the "
                                                "IPC call used a bytes payload");
    for (auto reader : {"text", "optional_text", "boolean", "optional_boolean", "count"}) {
        SCOPED_TRACE(reader);
        auto got = read(args, reader, "asking");
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), expected);
    }
    EXPECT_TRUE(args.is_bytes());
    EXPECT_EQ(args.bytes(), (std::vector<std::uint8_t>{0x00, 0x01, 0xff}));
}

TEST(CommandArgs, ValueThatIsNotAnObjectHasNoKeys)
{
    // A JSON value that is not an object (null, array, string, number) acts as one with no keys: a
    // required key is reported missing and an optional one reads as null.
    for (auto sent : {"null", "[1,2]", R"("asking")", "5"}) {
        SCOPED_TRACE(sent);
        auto args = CommandArgs::from_json(nlohmann::json::parse(sent));
        auto required = read(args, "count", "asking");
        ASSERT_FALSE(required.ok());
        EXPECT_EQ(required.error(), failure_for("asking", "command tovan_tray_state missing required key asking"));
        auto optional = read(args, "optional_text", "asking");
        ASSERT_TRUE(optional.ok()) << optional.error();
        EXPECT_TRUE(optional->is_null());
    }
}

TEST(CommandArgs, KeysAreMatchedExactly)
{
    // Near misses differing in case or by a trailing space must not match; only the exact "taskId"
    // yields "c".
    auto args = CommandArgs::from_json({{"taskid", "a"}, {"taskId ", "b"}, {"taskId", "c"}});
    auto got = read(args, "text", "taskId");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "c");
    EXPECT_FALSE(read(args, "text", "TaskId").ok());
}

// The first key that fails names itself, and a failed read keeps nothing.
TEST(CommandArgs, ReadStopsAtTheFirstFailingKeyInTheListedOrder)
{
    // Keys are checked in listed order: "asking" passes and "working" fails, so the error names
    // "working" although "title" is also absent.
    const ArgSpec specs[] = {{"asking", ArgType::Count}, {"working", ArgType::Count}, {"title", ArgType::Text}};
    auto args = CommandArgs::from_json({{"asking", 1}, {"working", "many"}});
    Status read = args.read(COMMAND, specs);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(),
              failure_for("working", R"(invalid type: string "many", expected an integer from 0 to 4294967295)"));

    // A fresh args object is read here; with all three keys valid, each accessor returns its
    // value.
    auto good = CommandArgs::from_json({{"asking", 2}, {"working", 3}, {"title", "x"}});
    ASSERT_TRUE(good.read(COMMAND, specs).ok());
    EXPECT_EQ(good.count("asking"), 2u);
    EXPECT_EQ(good.count("working"), 3u);
    EXPECT_EQ(good.text("title"), "x");
}

// Asking for a key the spec did not list, or under another type than the one listed, ends the
// process; "title" was read as Text, so count("title") dies too.
TEST(CommandArgsDeathTest, AskingForAnUnlistedArgumentEndsTheProcess)
{
    auto args = CommandArgs::from_json({{"title", "x"}});
    const ArgSpec specs[] = {{"title", ArgType::Text}};
    ASSERT_TRUE(args.read(COMMAND, specs).ok());
    EXPECT_DEATH((void)args.count("title"), "a command body asked for the argument title");
    EXPECT_DEATH((void)args.text("body"), "a command body asked for the argument body");
}

// Collects what a reply delivered; safe to read after the answering threads have joined.
struct Delivered {
    // Guards outcomes, since replies can be delivered from several threads.
    std::mutex mutex;
    std::vector<Result<nlohmann::ordered_json>> outcomes;

    // Returns a callback that appends each outcome; it captures this, so the Delivered must
    // outlive every reply holding the callback.
    CommandReply::Delivery delivery()
    {
        return [this](Result<nlohmann::ordered_json> outcome) {
            std::lock_guard lock(mutex);
            outcomes.push_back(std::move(outcome));
        };
    }
};

TEST(CommandReply, FirstAnswerWinsAndLaterOnesAreIgnored)
{
    Delivered delivered;
    {
        // The inner scope destroys the reply before the checks, so an automatic rejection on
        // destruction would show up as a second outcome.
        CommandReply reply("tovan_notify", delivered.delivery());
        EXPECT_FALSE(reply.answered());
        EXPECT_TRUE(reply.resolve({{"ok", true}}));
        EXPECT_TRUE(reply.answered());
        // Once answered, reject and resolve both return false and deliver nothing.
        EXPECT_FALSE(reply.reject("too late"));
        EXPECT_FALSE(reply.resolve(1));
    }
    ASSERT_EQ(delivered.outcomes.size(), 1u);
    ASSERT_TRUE(delivered.outcomes[0].ok());
    EXPECT_EQ(*delivered.outcomes[0], (nlohmann::ordered_json{{"ok", true}}));
}

TEST(CommandReply, RejectionCarriesItsText)
{
    Delivered delivered;
    {
        CommandReply reply("tovan_notify", delivered.delivery());
        EXPECT_TRUE(reply.reject("Notifications are off."));
        EXPECT_FALSE(reply.resolve(nullptr));
    }
    ASSERT_EQ(delivered.outcomes.size(), 1u);
    ASSERT_FALSE(delivered.outcomes[0].ok());
    EXPECT_EQ(delivered.outcomes[0].error(), "Notifications are off.");
}

TEST(CommandReply, ForgottenReplyRejectsWhenItsLastCopyGoesAway)
{
    Delivered delivered;
    {
        CommandReply reply("tovan_voice_state", delivered.delivery());
        // Copies share one pending answer: the automatic rejection comes only after the original,
        // both copies and the move target are gone.
        CommandReply copy = reply;
        CommandReply moved = std::move(reply);
        {
            CommandReply discarded = copy;
        }
        // moved and copy are still alive here, so nothing has been delivered yet.
        EXPECT_TRUE(delivered.outcomes.empty()) << "a copy is still alive";
    }
    ASSERT_EQ(delivered.outcomes.size(), 1u);
    ASSERT_FALSE(delivered.outcomes[0].ok());
    // The automatic rejection text names the command.
    EXPECT_EQ(delivered.outcomes[0].error(), "Command tovan_voice_state ended without an answer.");
}

TEST(CommandReply, MovedFromReplyAnswersNothing)
{
    Delivered delivered;
    CommandReply reply("tovan_notify", delivered.delivery());
    CommandReply taken = std::move(reply);
    // The moved-from reply returns false and delivers nothing; only the target delivers.
    EXPECT_FALSE(reply.resolve(true));
    EXPECT_TRUE(delivered.outcomes.empty());
    EXPECT_TRUE(taken.resolve(true));
    ASSERT_EQ(delivered.outcomes.size(), 1u);
}

TEST(CommandReply, ThreadsRacingToAnswerDeliverExactlyOnce)
{
    constexpr int THREADS = 8;
    Delivered delivered;
    std::atomic<int> winners{0};
    {
        CommandReply reply("tovan_voice_state", delivered.delivery());
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            // Each thread holds its own copy and spins until go is set so all start together; odd
            // threads resolve and even ones reject, and exactly one call overall may return true.
            threads.emplace_back([copy = reply, &go, &winners, i]() mutable {
                while (!go.load()) std::this_thread::yield();
                bool won = i % 2 ? copy.resolve(i) : copy.reject("thread " + std::to_string(i));
                winners += won ? 1 : 0;
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
    }
    // All copies die after join, and since one thread already answered, no automatic rejection
    // adds a second outcome.
    EXPECT_EQ(winners.load(), 1);
    ASSERT_EQ(delivered.outcomes.size(), 1u);
}

TEST(CommandReply, ReplyHandedToAnotherThreadAnswersThere)
{
    Delivered delivered;
    std::thread::id delivered_on;
    // The delivery callback records the thread it runs on, so the test can show delivery happens
    // on the thread that answers.
    CommandReply reply("tovan_notify_state", [&](Result<nlohmann::ordered_json> outcome) {
        delivered_on = std::this_thread::get_id();
        delivered.delivery()(std::move(outcome));
    });
    std::thread::id worker_id;
    // The reply is moved into the worker, so the main thread keeps no copy that could reject on
    // destruction.
    std::thread worker([moved = std::move(reply), &worker_id]() mutable {
        worker_id = std::this_thread::get_id();
        moved.resolve("granted");
    });
    worker.join();
    EXPECT_EQ(delivered_on, worker_id);
    ASSERT_EQ(delivered.outcomes.size(), 1u);
    EXPECT_EQ(*delivered.outcomes[0], "granted");
}

} // namespace
} // namespace tovan
