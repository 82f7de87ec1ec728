/*
 * Tests of the command bridge on the fake backend, where fake->call_command plays a page in a
 * window label at a given URL calling a command and returns the PageReply it would settle with.
 * Each test builds an AppContext with grants, starts a FakeApp with a command handler and builds
 * windows, then compares replies and what the handler saw. The Bridge fixture's handler misbehaves
 * on purpose per command name (answers twice, never answers, parks its reply). This shows that the
 * ACL check comes before the handler, that only the first answer counts, that dropped replies
 * still reject, and that a reply given after exit reaches nothing.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "fake_app.h"
#include "framework/command.h"

namespace tovan::testing {
namespace {

// The built-in page's origin, admitted by grants without a URL pattern.
constexpr const char* splash_page = "tovan://localhost/index.html";
// A page on the origin that grant() admits through its parsed pattern; the tests vary its scheme
// and port to show that neither is loosened.
constexpr const char* studio_page = "http://127.0.0.1:4317/";

// Grants `command` to window `label` on the built-in pages and on the Studio's origin.
void grant(AppContext& context, const std::string& command, const std::string& label)
{
    // One pattern per call, covering every path on that origin; an unparsable pattern ends the
    // helper through the assertion.
    Result<RemoteUrlPattern> studio = RemoteUrlPattern::parse("http://127.0.0.1:4317/*");
    ASSERT_TRUE(studio.ok()) << studio.error();
    context.grants.allow[command].push_back(CommandGrant{{label}, {}, std::nullopt});
    context.grants.allow[command].push_back(CommandGrant{{label}, {}, *studio});
}

// Build expected replies; a rejection's value is a JSON string, so it compares equal to the
// bridge's text.
PageReply resolved(nlohmann::ordered_json value) { return PageReply{PageReplyKind::Resolved, std::move(value)}; }
PageReply rejected(std::string text) { return PageReply{PageReplyKind::Rejected, nlohmann::json(std::move(text))}; }

// The dumped value goes with a kind mismatch, so a wrong rejection text shows up in the failure.
void expect_reply(const Result<PageReply>& reply, const PageReply& expected)
{
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->kind, expected.kind) << reply->value.dump();
    EXPECT_EQ(reply->value, expected.value);
}

CommandArgs json_args(nlohmann::json value) { return CommandArgs::from_json(std::move(value)); }

// The whole road: a page calls a command, the bridge checks it, the handler answers from a task
// of the runtime, and the page's promise settles with the answer.
using Sample = FakeApp;

TEST_F(Sample, APageCallsACommandAndGetsItsReply)
{
    AppContext context = test_context();
    grant(context, "greet", "main");
    start(std::move(AppBuilder().command_handler([](CommandCall& call) {
              if (call.name != "greet") return false;
              AppHandle app = call.app;
              app.spawn([call = std::move(call)]() mutable {
                  const ArgSpec specs[] = {{"name", ArgType::Text}};
                  // Reading fails when "name" is missing or not text, and the read's own error
                  // becomes the rejection, as the mistyped call at 514 shows.
                  if (Status read = call.args.read(call.name, specs); !read) {
                      call.reply.reject(read.error());
                      return;
                  }
                  // Resolves with the caller's label and the URL its window reports; "?" stands in
                  // only if that query fails.
                  Result<std::string> page = call.caller.url();
                  call.reply.resolve({{"greeting", "Hello, " + call.args.text("name")},
                                      {"caller", call.caller.label()},
                                      {"page", page.value_or("?")}});
              });
              return true;
          })),
          std::move(context));
    build_window(window_config("main"));

    expect_reply(fake->call_command("main", splash_page, "greet", json_args({{"name", "Ada"}})),
                 resolved({{"greeting", "Hello, Ada"}, {"caller", "main"}, {"page", "tovan://localhost/index.html"}}));
    // The grant from grant() admits the page at studio_page, so this call passes the ACL check and
    // fails only on the argument type.
    Result<PageReply> mistyped = fake->call_command("main", studio_page, "greet", json_args({{"name", 7}}));
    ASSERT_TRUE(mistyped.ok()) << mistyped.error();
    EXPECT_EQ(mistyped->kind, PageReplyKind::Rejected);
    EXPECT_TRUE(mistyped->value.get<std::string>().starts_with("invalid args `name` for command `greet`: "))
        << mistyped->value;
}

// Grants five commands to "main" only; "panel" gets none, so every call from it fails the ACL
// check.
class Bridge : public FakeApp {
protected:
    void SetUp() override
    {
        AppContext context = test_context();
        for (const char* command : {"answer_twice", "forget", "forget_in_task", "park", "unknown_here"})
            grant(context, command, "main");
        start(std::move(AppBuilder().command_handler([this](CommandCall& call) {
                  // Records every call that reaches the handler, whether or not it is taken, so
                  // tests can prove the ACL check stopped a call before this point.
                  handled.push_back(call.name);
                  if (call.name == "answer_twice") {
                      // Each answer reports whether it reached the page: the first returns true,
                      // and the two later ones are expected to return false.
                      first_answer = call.reply.resolve("first");
                      second_answer = call.reply.resolve("second");
                      late_rejection = call.reply.reject("too late");
                      return true;
                  }
                  // Taken but never answered; the reply goes away with the call.
                  if (call.name == "forget") return true;
                  if (call.name == "park") {
                      // Keeps a copy of the reply in the fixture, so the call stays unanswered
                      // after the handler returns.
                      parked = call.reply;
                      return true;
                  }
                  if (call.name == "forget_in_task") {
                      AppHandle app = call.app;
                      // The task takes the call and drops it unanswered.
                      app.spawn([call = std::move(call)] {});
                      return true;
                  }
                  // "unknown_here" is granted but falls through here, so the bridge answers not
                  // found.
                  return false;
              })),
              std::move(context));
        build_window(window_config("main"));
        build_window(window_config("panel"));
    }

    std::vector<std::string> handled;
    std::optional<CommandReply> parked;
    // Each flag starts opposite to the value the test expects, so a passing test shows it was
    // written.
    bool first_answer = false;
    bool second_answer = true;
    bool late_rejection = true;
};

// Each case fails the grant check in exactly one respect, and none of them may reach the handler.
TEST_F(Bridge, ACallNoGrantAllowsNeverReachesTheHandler)
{
    struct Case {
        const char* label;
        const char* page;
        const char* command;
    } cases[] = {
        {"panel", studio_page, "answer_twice"},              // window not granted
        {"main", "https://127.0.0.1:4317/", "answer_twice"}, // other scheme
        {"main", "http://127.0.0.1:4318/", "answer_twice"},  // other port
        {"main", studio_page, "never_granted"},              // unknown to the table
        {"main", studio_page, "Answer_twice"},               // names match exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.page + " " + c.command);
        expect_reply(fake->call_command(c.label, c.page, c.command, json_args(nlohmann::json::object())),
                     rejected(std::string("Command ") + c.command + " not allowed by ACL"));
    }
    EXPECT_TRUE(handled.empty());
}

// A refused call is judged before the handler, while a granted one reaches it and comes back not
// found, so each outcome shows which page the check used. The last URL differs from the built-in
// origin only by a longer host.
TEST_F(Bridge, EachCallIsCheckedAgainstThePageItCameFrom)
{
    // One window's pages come and go between calls; no call is judged by the page before it.
    const std::string found = "Command unknown_here not found";
    const std::string refused = "Command unknown_here not allowed by ACL";
    const std::pair<const char*, const std::string&> calls[] = {
        {studio_page, found},
        {"http://127.0.0.1:4318/", refused},
        {studio_page, found},
        {splash_page, found},
        {"https://127.0.0.1:4317/", refused},
        {"https://127.0.0.1:4317/", refused},
        {splash_page, found},
        {"tovan://localhost.evil.example/index.html", refused},
    };
    for (const auto& [page, outcome] : calls) {
        SCOPED_TRACE(page);
        expect_reply(fake->call_command("main", page, "unknown_here", json_args({})), rejected(outcome));
    }
}

// A granted call that the handler refuses is answered "not found", and the handler still saw it
// once.
TEST_F(Bridge, AGrantedCallNoHandlerTakesIsNotFound)
{
    expect_reply(fake->call_command("main", studio_page, "unknown_here", json_args({})),
                 rejected("Command unknown_here not found"));
    EXPECT_EQ(handled, std::vector<std::string>{"unknown_here"});
}

// The page settles with the first answer; the later resolve and reject return false.
TEST_F(Bridge, OnlyTheFirstAnswerReachesThePage)
{
    expect_reply(fake->call_command("main", splash_page, "answer_twice", json_args({})), resolved("first"));
    EXPECT_TRUE(first_answer);
    EXPECT_FALSE(second_answer);
    EXPECT_FALSE(late_rejection);
}

// Whether the reply is dropped in the handler or in a spawned task, the promise is still rejected
// with the "ended without an answer" text.
TEST_F(Bridge, AHandlerThatForgetsToAnswerStillSettlesThePromise)
{
    for (const char* command : {"forget", "forget_in_task"}) {
        SCOPED_TRACE(command);
        expect_reply(fake->call_command("main", splash_page, command, json_args({})),
                     rejected(std::string("Command ") + command + " ended without an answer."));
    }
}

// With no command handler set, a granted call is still not found, even with non-JSON byte
// arguments; the empty run-event callback is accepted by start.
TEST(BridgeWithoutHandler, RefusesEveryGrantedCallAsNotFound)
{
    AppContext context = test_context();
    grant(context, "anything", "main");
    auto backend = std::make_unique<FakeBackend>();
    FakeBackend& fake = *backend;
    Result<App> built = AppBuilder().build(std::move(context), std::move(backend));
    ASSERT_TRUE(built.ok());
    App app = std::move(built).value();
    ASSERT_TRUE(app.start({}).ok());
    expect_reply(fake.call_command("main", splash_page, "anything", CommandArgs::from_bytes({1, 2})),
                 rejected("Command anything not found"));
}

// The app manifest gets the "echo" permission entries, but no capability uses them at first, so
// the page on port 5000 is refused.
TEST_F(FakeApp, CapabilitiesAddedAtRunTimeAdmitTheirPages)
{
    AppContext context = test_context();
    CommandPermissions echo = command_permission_entries("echo");
    context.manifests[std::string(APP_MANIFEST)].permissions.emplace(echo.allow.identifier, echo.allow);
    start(
        std::move(AppBuilder().command_handler([](CommandCall& call) { return call.reply.resolve(call.args.json()); })),
        std::move(context));
    build_window(window_config("main"));
    const char* other_port = "http://localhost:5000/";
    expect_reply(fake->call_command("main", other_port, "echo", json_args({{"n", 1}})),
                 rejected("Command echo not allowed by ACL"));

    // The capability names "main", the pattern and "allow-echo"; afterwards "main" is admitted
    // there, the built-in page still answers, and "panel" is still refused.
    Status added = handle().add_capability(
        Capability{"studio-main-5000", {"main"}, {"http://localhost:5000/*"}, true, {"allow-echo"}});
    ASSERT_TRUE(added.ok()) << added.error();
    expect_reply(fake->call_command("main", other_port, "echo", json_args({{"n", 1}})), resolved({{"n", 1}}));
    expect_reply(fake->call_command("main", splash_page, "echo", json_args({{"n", 2}})), resolved({{"n", 2}}));
    expect_reply(fake->call_command("panel", other_port, "echo", json_args({})),
                 rejected("Command echo not allowed by ACL"));

    // A capability naming a permission the manifests do not hold is refused.
    Status unknown = handle().add_capability(Capability{"broken", {"main"}, {}, true, {"allow-nothing-such"}});
    EXPECT_FALSE(unknown.ok());
}

// The parked reply is answered from another thread after exit(0) and the pumps. resolve still
// returns true, yet the call records no reply.
TEST_F(Bridge, AReplyGivenAfterTheApplicationEndedReachesNobody)
{
    // The returned index identifies the call for command_reply below; "park" leaves it unanswered.
    size_t call = fake->invoke_command("main", splash_page, "park", json_args({}));
    ASSERT_TRUE(parked.has_value());
    handle().exit(0);
    fake->pump();
    bool answered = std::async(std::launch::async, [reply = *parked]() mutable { return reply.resolve("late"); }).get();
    EXPECT_TRUE(answered);
    fake->pump();
    EXPECT_FALSE(fake->command_reply(call).has_value());
}

} // namespace
} // namespace tovan::testing
