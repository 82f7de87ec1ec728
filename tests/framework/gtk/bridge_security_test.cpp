// What a page must not be able to do through the bridge: call a command it was not granted,
// pass itself off as another page, reach the bridge from a frame, or have a reply run as code.

#include "framework/gtk/bridge_script.h"
#include "gtk_app_fixture.h"
#include "loopback_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovan::test {
namespace {

using namespace std::chrono_literals;

// Pages of another origin, served by the test on a scheme of its own.
const std::map<std::string, std::string>& hostile_pages()
{
    static const std::map<std::string, std::string> pages = {
        {"/page.html", "<!doctype html><title>Hostile</title><p>Hostile</p>"},
        // Tries every way from a frame to the top page's bridge and reports what happened.
        {"/frame.html", R"(<!doctype html><script>
(async () => {
  const report = {};
  report.invoke = typeof window.tovanInvoke;
  try { parent.tovanInvoke('echo', {}); report.parentInvoke = 'reachable'; } catch (error) { report.parentInvoke = error.name; }
  report.post = await window.webkit.messageHandlers.tovan.postMessage(
    '00000000000000000000000000000000\n{"cmd":"echo","args":{}}');
  parent.postMessage(JSON.stringify(report), '*');
})();
</script>)"},
    };
    return pages;
}

void serve_hostile(WebKitURISchemeRequest* request, gpointer)
{
    auto page = hostile_pages().find(webkit_uri_scheme_request_get_path(request));
    if (page == hostile_pages().end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such page.");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream =
        g_memory_input_stream_new_from_data(page->second.data(), static_cast<gssize>(page->second.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->second.size()), "text/html");
    g_object_unref(stream);
}

class BridgeSecurity : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        // Without a policy the built-in page may hold a frame of another origin.
        context.config.content_security_policy.clear();
        start();
        main = loaded_window(config("main"), contract::FIRST_PAGE);
        // Each application has a web context of its own.
        WebKitWebContext* web_context = webkit_web_view_get_context(view("main"));
        webkit_web_context_register_uri_scheme(web_context, "hostile", serve_hostile, nullptr, nullptr);
        // Secure like the built-in pages, so that a frame of it is not blocked as mixed content.
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                              "hostile");
    }

    Result<nlohmann::json> in_page(const std::string& body, const std::map<std::string, std::string>& arguments = {})
    {
        return call_in_page(view("main"), body, arguments);
    }

    std::optional<Window> main;
};

TEST_F(BridgeSecurity, ARemotePageCannotCallWhatOnlyBuiltInPagesMay)
{
    ASSERT_TRUE(main->navigate("hostile://evil/page.html"));
    ASSERT_TRUE(pump_until([&] { return finished_loading("main", "hostile://evil/page.html"); }, contract::WAIT));
    // The page claims to be the built-in page in every way a message could say so.
    Result<nlohmann::json> outcome = in_page(
        "try { return { ok: await window.tovanInvoke('echo', { url: 'tovan://localhost/index.html', label: 'main',"
        " origin: 'tovan://localhost', caller: { label: 'main', url: 'tovan://localhost/index.html' } }) }; }"
        " catch (error) { return { err: error }; }");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (nlohmann::json{{"err", "Command echo not allowed by ACL"}}));
    EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeSecurity, APageThatPostsToTheHandlerItselfIsNotHeard)
{
    ASSERT_TRUE(main->navigate("hostile://evil/page.html"));
    ASSERT_TRUE(pump_until([&] { return finished_loading("main", "hostile://evil/page.html"); }, contract::WAIT));
    // Messages made by hand, with a guessed token or none, and callers of their own.
    Result<nlohmann::json> replies = in_page(R"(
const post = (text) => window.webkit.messageHandlers.tovan.postMessage(text);
return [
  await post('00000000000000000000000000000000\n{"cmd":"echo","args":{},"url":"tovan://localhost/index.html","label":"main"}'),
  await post('{"cmd":"echo","args":{}}'),
];)");
    ASSERT_TRUE(replies) << replies.error();
    EXPECT_EQ(*replies,
              (nlohmann::json{R"({"err":"The call does not come from a page of this application's windows."})",
                              R"({"err":"The command message has no page token."})"}));
    EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeSecurity, AFrameOfAnotherOriginCannotCallAsTheTopPage)
{
    Result<nlohmann::json> report = in_page(R"(
return await new Promise((resolve) => {
  window.addEventListener('message', (event) => resolve(JSON.parse(event.data)));
  const frame = document.createElement('iframe');
  frame.src = 'hostile://evil/frame.html';
  document.body.appendChild(frame);
});)");
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(
        *report,
        (nlohmann::json{{"invoke", "undefined"},
                        {"parentInvoke", "SecurityError"},
                        {"post", R"({"err":"The call does not come from a page of this application's windows."})"}}));
    pump_for(300ms);
    EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeSecurity, AFrameOfTheSameOriginHasNoBridgeOfItsOwn)
{
    Result<nlohmann::json> invoke = in_page(R"(
const frame = document.createElement('iframe');
frame.src = 'other.html';
await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
return typeof frame.contentWindow.tovanInvoke;)");
    ASSERT_TRUE(invoke) << invoke.error();
    EXPECT_EQ(*invoke, "undefined");
}

// A window opened by a page shares the page's engine process but not its bridge.
class PageOpenedWindow : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        context.grants.allow["echo"].push_back(CommandGrant{{"popup-1"}, {}, std::nullopt});
        start();
        Result<Window> built = build_popup_opener();
        ASSERT_TRUE(built) << built.error();
        ASSERT_TRUE(pump_until([&] { return finished_loading("main", contract::FIRST_PAGE); }, contract::WAIT));
    }
};

TEST_F(PageOpenedWindow, ItsCallsCarryItsOwnLabel)
{
    ASSERT_TRUE(call_in_page(view("main"), "window.open('other.html'); return true;", {}));
    ASSERT_TRUE(pump_until([&] { return finished_loading("popup-1", contract::OTHER_PAGE); }, contract::WAIT))
        << "the page's window did not load";
    Result<nlohmann::json> outcome = call_in_page(
        view("popup-1"),
        "try { return { ok: await window.tovanInvoke('echo', {}) }; } catch (error) { return { err: error }; }", {});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->contains("ok")) << outcome->dump();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].caller_label, "popup-1");
    EXPECT_EQ(calls[0].caller_url, contract::OTHER_PAGE);
}

// A port that takes connections and never answers, so a navigation to it stays pending.
class SilentServer {
public:
    SilentServer() { m_socket = listen_on_loopback(8, m_port); }
    ~SilentServer() { close(m_socket); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    int m_socket = -1;
    int m_port = 0;
};

TEST_F(BridgeSecurity, APageBeingReplacedStillCallsAsItself)
{
    SilentServer server;
    ASSERT_TRUE(main->navigate(server.url()));
    // The engine already names the page it is going to ...
    ASSERT_TRUE(pump_until([&] { return webkit_web_view_get_uri(view("main")) == server.url(); }, contract::WAIT));
    // ... but the page that calls is still the built-in one, and is treated as such.
    Result<nlohmann::json> outcome = in_page(
        "try { return { ok: await window.tovanInvoke('echo', {}) }; } catch (error) { return { err: error }; }");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->contains("ok")) << outcome->dump();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].caller_url, contract::FIRST_PAGE);
    EXPECT_EQ(main->url().value_or(""), contract::FIRST_PAGE);
}

// A granted page that runs a script of someone else's: it replaces every built-in the bridge
// could use before the page's token arrives, watches for the token, and hands whatever it
// caught to a frame of another site, which tries to call as the page.
const char* const HOSTILE_HEAD = R"(<!doctype html><script>
window.caught = [];
const run = Reflect.apply;
const push = Array.prototype.push;
const test = RegExp.prototype.test;
const tokenLike = /[0-9a-f]{32}/;
const seen = (value) => {
  if (typeof value === 'string' && run(test, tokenLike, [value])) run(push, window.caught, [value]);
};
const hook = (owner, name) => {
  const original = owner[name];
  owner[name] = function (...args) { for (let i = 0; i < args.length; i++) seen(args[i]); seen(this); return run(original, this, args); };
};
[[Function.prototype, 'call'], [Function.prototype, 'apply'], [Function.prototype, 'bind'], [JSON, 'stringify'],
 [JSON, 'parse'], [Array.prototype, 'push'], [Array, 'from'], [Promise.prototype, 'then'], [Object, 'defineProperty'],
 [String.prototype, 'concat'], [String.prototype, 'toString'], [Object.prototype, 'hasOwnProperty']]
  .forEach(([owner, name]) => hook(owner, name));
const RealString = String;
window.String = function (value) { seen(value); return RealString(value); };
const handler = window.webkit.messageHandlers.tovan;
const realPost = handler.postMessage;
handler.postMessage = function (message) { seen(message); return run(realPost, handler, [message]); };
Object.defineProperty(window, 'tovanBridgePendingToken', { set(value) { seen(value); }, get() { return undefined; }, configurable: true });
Object.defineProperty(Object.prototype, 'ok', { get() { seen(JSON.stringify(this)); return undefined; }, configurable: true });
</script>)";

class HostileScripts : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        Result<RemoteUrlPattern> pattern = RemoteUrlPattern::parse(studio.origin() + "/*");
        ASSERT_TRUE(pattern) << pattern.error();
        context.grants.allow["echo"].push_back(CommandGrant{{"main"}, {}, *pattern});
        start();
    }

    LoopbackSite studio{std::map<std::string, std::string>{
        {"/studio.html", std::string(HOSTILE_HEAD) + "<title>Studio</title><p>Studio</p>"}}};
    LoopbackSite other_site{std::map<std::string, std::string>{{"/frame.html", R"(<!doctype html><script>
addEventListener('message', async (event) => {
  const replies = [];
  for (const token of JSON.parse(event.data))
    replies.push(await window.webkit.messageHandlers.tovan.postMessage(token.slice(0, 32) + '\n{"cmd":"echo","args":{"from":"frame"}}'));
  parent.postMessage(JSON.stringify(replies), '*');
});
</script>)"}}};
};

TEST_F(HostileScripts, ReplacedBuiltInsNeverSeeTheTokenNorLetAFrameCallAsThePage)
{
    std::string top = studio.origin() + "/studio.html";
    build(config("main", top));
    ASSERT_TRUE(pump_until([&] { return finished_loading("main", top); }, contract::WAIT));
    Result<nlohmann::json> outcome = call_in_page(view("main"), R"(
const replies = [];
for (const args of [{}, new Uint8Array([1, 2]), { nested: [1, 'two'] }]) {
  try { replies.push({ ok: await window.tovanInvoke('echo', args) }); } catch (error) { replies.push({ err: RealString(error) }); }
}
const frame = document.createElement('iframe');
frame.src = other;
await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
const frameReplies = await new Promise((resolve) => {
  window.addEventListener('message', (event) => resolve(JSON.parse(event.data)));
  frame.contentWindow.postMessage(JSON.stringify(window.caught), '*');
});
return { answered: replies.map((reply) => 'ok' in reply && reply.ok !== undefined), caught: window.caught, frameReplies };)",
                                                  {{"other", other_site.origin() + "/frame.html"}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["caught"], nlohmann::json::array());
    for (const nlohmann::json& reply : (*outcome)["frameReplies"])
        EXPECT_EQ(reply, R"({"err":"The call does not come from a page of this application's windows."})");
    // The page's own calls still work, whatever it replaced.
    EXPECT_EQ((*outcome)["answered"], (nlohmann::json{true, true, true}));
    for (const contract::RecordedCall& call : calls)
        EXPECT_NE(call.args, (nlohmann::json{{"from", "frame"}})) << "a frame called as the page";
}

// A page that learnt a real token: one of another window that shares its engine process (as the
// panel shares the main window's), or one of a document its window showed before. No page can
// learn one; the test takes them from the messages on their way to the handler.
class BorrowedTokens : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        start();
        main = loaded_window(config("main"), contract::FIRST_PAGE);
        WindowConfig panel_config = config("panel");
        panel_config.web_process_of = "main";
        panel = loaded_window(std::move(panel_config), contract::FIRST_PAGE);
        guint signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
        ASSERT_NE(signal, 0u);
        hook = g_signal_add_emission_hook(signal, 0, catch_token, this, nullptr);
        ASSERT_NE(hook, 0u);
        hooked_signal = signal;
    }

    void TearDown() override
    {
        if (hook != 0) g_signal_remove_emission_hook(hooked_signal, hook);
        GtkApp::TearDown();
    }

    // The token of a message that reached the handler, by the content manager it came through.
    static gboolean catch_token(GSignalInvocationHint*, guint count, const GValue* values, gpointer self)
    {
        if (count < 2) return TRUE;
        auto* test = static_cast<BorrowedTokens*>(self);
        auto* message = static_cast<JSCValue*>(g_value_get_object(&values[1]));
        if (message && jsc_value_is_string(message)) {
            char* text = jsc_value_to_string(message);
            std::string whole = text ? text : "";
            g_free(text);
            test->caught[g_value_get_object(&values[0])].push_back(whole.substr(0, whole.find('\n')));
        }
        return TRUE;
    }

    // The token of the last call the window's page made itself.
    std::string token_of(const std::string& label)
    {
        auto found = caught.find(webkit_web_view_get_user_content_manager(view(label)));
        return found == caught.end() || found->second.empty() ? std::string() : found->second.back();
    }

    Result<nlohmann::json> own_call(const std::string& label, const std::string& from)
    {
        return call_in_page(view(label),
                            "try { return { ok: await window.tovanInvoke('echo', { from }) }; }"
                            " catch (error) { return { err: error }; }",
                            {{"from", from}});
    }

    Result<nlohmann::json> post_with(const std::string& label, const std::string& token, const std::string& from)
    {
        std::string message = token + "\n" + nlohmann::json{{"cmd", "echo"}, {"args", {{"from", from}}}}.dump();
        return call_in_page(view(label), "return await window.webkit.messageHandlers.tovan.postMessage(message);",
                            {{"message", message}});
    }

    bool called_from(const std::string& from) const
    {
        return std::ranges::any_of(calls, [&](const contract::RecordedCall& call) {
            return call.args == nlohmann::json{{"from", from}};
        });
    }

    std::optional<Window> main;
    std::optional<Window> panel;
    std::map<gpointer, std::vector<std::string>> caught;
    guint hooked_signal = 0;
    gulong hook = 0;
};

TEST_F(BorrowedTokens, AnotherWindowsTokenOrAnEarlierDocumentsIsRefused)
{
    const std::string not_a_page = R"({"err":"The call does not come from a page of this application's windows."})";
    // Only the main window is granted the command; its page calls it once, which shows its token.
    Result<nlohmann::json> own = own_call("main", "main");
    ASSERT_TRUE(own) << own.error();
    ASSERT_TRUE(own->contains("ok")) << own->dump();
    const std::string main_token = token_of("main");
    ASSERT_EQ(main_token.size(), 32u);

    Result<nlohmann::json> borrowed = post_with("panel", main_token, "panel with the main window's token");
    ASSERT_TRUE(borrowed) << borrowed.error();
    EXPECT_EQ(*borrowed, not_a_page);

    ASSERT_TRUE(main->navigate(contract::OTHER_PAGE));
    ASSERT_TRUE(pump_until([&] { return finished_loading("main", contract::OTHER_PAGE); }, contract::WAIT));
    Result<nlohmann::json> stale = post_with("main", main_token, "main with its earlier page's token");
    ASSERT_TRUE(stale) << stale.error();
    EXPECT_EQ(*stale, not_a_page);
    pump_for(300ms);
    EXPECT_FALSE(called_from("panel with the main window's token"));
    EXPECT_FALSE(called_from("main with its earlier page's token"));
    // The new page's own calls still work.
    Result<nlohmann::json> again = own_call("main", "main again");
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->contains("ok")) << again->dump();
    EXPECT_NE(token_of("main"), main_token);
}

// A page that calls while it is still being parsed, before its token can have arrived: the
// calls wait for the token and then settle as any other.
class EarlyCalls : public GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        if (IsSkipped()) return;
        Result<RemoteUrlPattern> pattern = RemoteUrlPattern::parse(site.origin() + "/*");
        ASSERT_TRUE(pattern) << pattern.error();
        context.grants.allow["echo"].push_back(CommandGrant{{"main"}, {}, *pattern});
        start();
    }

    LoopbackSite site{std::map<std::string, std::string>{{"/early.html", R"(<!doctype html><script>
const settled = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ err: String(error) }));
window.early = [settled(window.tovanInvoke('echo', { n: 1 })), settled(window.tovanInvoke('echo', new Uint8Array([7, 8]))),
                settled(window.tovanInvoke('echo', { big: 1n })), settled(window.tovanInvoke('secret', {}))];
</script><title>Early</title>)"}}};
};

TEST_F(EarlyCalls, CallsMadeWhileThePageLoadsSettleInTheirOrder)
{
    std::string page = site.origin() + "/early.html";
    build(config("main", page));
    ASSERT_TRUE(pump_until([&] { return finished_loading("main", page); }, contract::WAIT));
    Result<nlohmann::json> outcome = call_in_page(view("main"), "return await Promise.all(window.early);", {});
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(outcome->size(), 4u) << outcome->dump();
    EXPECT_EQ((*outcome)[0]["ok"]["echo"], (nlohmann::json{{"n", 1}}));
    // Bytes arrive as bytes, with no JSON arguments to echo.
    EXPECT_EQ((*outcome)[1]["ok"]["echo"], nullptr) << outcome->dump();
    EXPECT_TRUE((*outcome)[2]["err"].get<std::string>().starts_with("TypeError")) << outcome->dump();
    EXPECT_EQ((*outcome)[3]["err"], "Command secret not allowed by ACL");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (nlohmann::json{{"n", 1}}));
    EXPECT_EQ(calls[1].args, nullptr);
}

// A call beyond the limit is refused by the page's bridge before it is posted, and a message
// beyond it that a page posts to the handler itself is refused unread, whatever its token.
TEST_F(BridgeSecurity, MessagesBeyondTheLimitAreRefusedWithTheReason)
{
    Result<nlohmann::json> outcome = in_page(R"(
const settle = (promise) => promise.then((value) => ({ ok: value !== undefined }), (error) => ({ err: String(error) }));
const callLimit = Number(callLimitText);
const messageLimit = Number(messageLimitText);
const text = (length) => 'a'.repeat(length - JSON.stringify({ cmd: 'echo', args: { text: '' } }).length);
const post = (message) => window.webkit.messageHandlers.tovan.postMessage(message);
const token = '0'.repeat(32);
return {
  atLimit: await settle(window.tovanInvoke('echo', { text: text(callLimit) })),
  overLimit: await settle(window.tovanInvoke('echo', { text: text(callLimit + 1) })),
  postedAtLimit: await post(token + '\n' + 'x'.repeat(messageLimit - 33)),
  postedOverLimit: await post(token + '\n' + 'x'.repeat(messageLimit - 32)),
};)",
                                             {{"callLimitText", std::to_string(BRIDGE_CALL_LIMIT)},
                                              {"messageLimitText", std::to_string(BRIDGE_MESSAGE_LIMIT)}});
    ASSERT_TRUE(outcome) << outcome.error();
    const std::string too_big = "The command message is too big: a command may carry at most 4194304 characters.";
    EXPECT_EQ((*outcome)["atLimit"], (nlohmann::json{{"ok", true}}));
    EXPECT_EQ((*outcome)["overLimit"], (nlohmann::json{{"err", too_big}}));
    EXPECT_EQ((*outcome)["postedAtLimit"],
              R"({"err":"The call does not come from a page of this application's windows."})");
    EXPECT_EQ((*outcome)["postedOverLimit"], nlohmann::json({{"err", too_big}}).dump());
    ASSERT_EQ(calls.size(), 1u);
    const std::size_t call_without_text = std::string_view(R"({"cmd":"echo","args":{"text":""}})").size();
    EXPECT_EQ(calls[0].args["text"].get<std::string>().size(), BRIDGE_CALL_LIMIT - call_without_text);
}

// JavaScript strings may hold half of a surrogate pair, which no Unicode text can; the command
// gets U+FFFD in its place, the rest of the text as it was.
TEST_F(BridgeSecurity, HalvesOfSurrogatePairsArriveAsTheReplacementCharacter)
{
    Result<nlohmann::json> outcome = in_page(R"(
const texts = ['a\ud800b', '\udfff', 'end\ud83d', '\ud83d\ude00', '\ud800\ud800\udc00', '\\ud800'];
const echoed = [];
for (const text of texts) echoed.push((await window.tovanInvoke('echo', { text })).echo.text);
let refusal = null;
try { await window.tovanInvoke('echo\ud800', {}); } catch (error) { refusal = String(error); }
return { echoed, refusal };)");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["echoed"], (nlohmann::json{"a\xEF\xBF\xBD"
                                                    "b",
                                                    "\xEF\xBF\xBD", "end\xEF\xBF\xBD", "\xF0\x9F\x98\x80",
                                                    "\xEF\xBF\xBD\xF0\x90\x80\x80", "\\ud800"}));
    EXPECT_EQ((*outcome)["refusal"], "Command echo\xEF\xBF\xBD not allowed by ACL");
}

TEST_F(BridgeSecurity, AReplyReachesThePageAsDataNeverAsCode)
{
    Result<nlohmann::json> outcome = in_page(R"(
window.alerts = 0;
window.alert = () => { window.alerts++; };
const reply = await window.tovanInvoke('echo', { text: expected });
return { same: reply.text === expected && reply.echo.text === expected, alerts: window.alerts,
         length: reply.text.length };)",
                                             {{"expected", contract::TRICKY_TEXT}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((*outcome)["same"], true);
    EXPECT_EQ((*outcome)["alerts"], 0);
    // UTF-16 units, as the page counts them.
    Result<nlohmann::json> expected_length = in_page("return expected.length;", {{"expected", contract::TRICKY_TEXT}});
    ASSERT_TRUE(expected_length) << expected_length.error();
    EXPECT_EQ((*outcome)["length"], *expected_length);
}

} // namespace
} // namespace tovan::test
