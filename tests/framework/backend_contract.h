/*
 * A typed GoogleTest suite that runs the same checks against any backend through a Driver type, so
 * each backend proves it behaves like the others. SetUp skips when the driver reports no display;
 * otherwise start() builds an App on contract_context() with the driver's backend. It also
 * installs a command handler and recorders that append to page_loads, window_events and calls.
 * Each test then uses the driver to play the page's side, pumps the loop until a recorded vector
 * or a window query shows the expected state, and compares it. TearDown releases the App before
 * the fixture's other members go.
 */
#pragma once

// What every backend must do alike, written once and run against each backend.
//
// A driver stands for the web engine and the user of one backend. The fake has no engine, so
// its driver plays the page's part (it fires the page loads, navigations and calls the page
// would make); the GTK driver has a real page do them. Each driver provides:
//
//   static bool available();                 // false skips the suite (no display)
//   std::unique_ptr<Backend> make_backend();
//   bool pump_until(std::function<bool()>, std::chrono::milliseconds);
//   void page_loads(label);                  // the window's current page loads
//   void page_navigates(label, url);         // the page sets location.href
//   void page_opens_window(label, url);      // the page calls window.open
//   Result<PageReply> page_calls(label, name, nlohmann::json args);  // window.tovanInvoke
//   Result<std::vector<std::string>> marks(label);  // what mark_script(...) left in the page
//   Result<ServedAsset> page_fetches(label, path);  // a built-in page as the engine gets it
//   std::string native_title(label);
//   void web_process_ends(label);            // the application ends the page's engine process

#include "base/result.h"
#include "framework/app.h"
#include "framework/command.h"
#include "framework/window.h"

#include "embedded/contract_pages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovan::contract {

using namespace std::chrono_literals;

// Upper bound for each wait on the driver; where a wait's result is asserted, reaching this bound
// fails the test.
inline constexpr auto WAIT = 20s;
// The absolute URL that the relative default "index.html" of config() is expected to load as;
// page-load events, window.url() and caller URLs are all compared against it.
inline constexpr const char* FIRST_PAGE = "tovan://localhost/index.html";
inline constexpr const char* OTHER_PAGE = "tovan://localhost/other.html";
// Given to the context as its content security policy; the asset test derives its expected headers
// from this same text through serve_asset.
inline constexpr const char* POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
// A text that must cross the bridge untouched: quotes, backslashes, a closing script tag, the
// line separator U+2028 and a character outside the basic plane.
inline const std::string TRICKY_TEXT =
    "\"quoted\" \\back\\slash </script><script>alert(1)</script> \u2028line\u2029 \U0001F600 '";

// The prefix of the scripts that leave marks in the page; a mark is a JSON string after it.
inline constexpr std::string_view MARK_PREFIX = "(window.contractMarks=window.contractMarks||[]).push(";

// Builds a script whose argument is the mark as a JSON string literal, so quotes and backslashes
// stay inside the literal; mark_script("first") yields MARK_PREFIX followed by "first" in quotes
// and a closing parenthesis.
inline std::string mark_script(const std::string& mark)
{
    return std::string(MARK_PREFIX) + nlohmann::json(mark).dump() + ")";
}

// Grants to "main" carry no URL pattern (the nullopt), so they admit only the built-in pages.
// "unhandled" is granted but refused by handle(), which yields the not-found text. "secret" goes
// only to "vault", a label no test builds, so calls to it fail the ACL check.
inline AppContext contract_context()
{
    AppContext context;
    context.config.product_name = "Tovan";
    context.config.version = "0.1.12";
    context.config.identifier = "org.tovan.contract";
    context.config.content_security_policy = POLICY;
    context.package_info.name = "Tovan";
    context.package_info.version = "0.1.12";
    context.assets = std::make_shared<EmbeddedAssetTable>(contract_pages());
    // Built-in pages of "main" may call "echo" and "slow_echo"; nobody may call "secret".
    for (const char* command : {"echo", "slow_echo", "unhandled"})
        context.grants.allow[command].push_back(CommandGrant{{"main"}, {}, std::nullopt});
    context.grants.allow["secret"].push_back(CommandGrant{{"vault"}, {}, std::nullopt});
    return context;
}

// A copy of what a CommandCall carried, taken inside handle() before the call may be moved into a
// task, so tests can inspect it afterwards.
struct RecordedCall {
    std::string name;
    // The calling page as the bridge handed it over with the call.
    std::string caller_label;
    std::string caller_url;
    // Its URL as parsed with the call; "" when none was.
    std::string caller_href;
    // What the calling window said it showed when the handler asked.
    std::string window_url;
    // The call's arguments as JSON, compared whole against what the page sent.
    nlohmann::json args;
};

// The fields are filled in declaration order; a failed caller.url() is recorded as "?" and a
// caller page without a parsed URL as "".
inline RecordedCall record_call(const CommandCall& call)
{
    const CallerPage& page = call.caller_page;
    return {
        call.name,       page.label, page.url, page.parsed ? page.parsed->href() : "", call.caller.url().value_or("?"),
        call.args.json()};
}

// Fixture shared by every contract test; Driver supplies both the backend and the page's part, and
// all recorded vectors are filled only by callbacks on the loop the driver pumps.
template <typename Driver>
class BackendContract : public ::testing::Test {
protected:
    // The availability check comes first, so no backend is made where the driver cannot run.
    void SetUp() override
    {
        if (!Driver::available())
            GTEST_SKIP() << "This backend needs an X display and a session bus; run scripts/test.";
        start();
    }

    void TearDown() override
    {
        // The application goes first: it releases windows that belong to the backend.
        app.reset();
    }

    // The three callbacks capture this, so they record into the fixture's own vectors; page loads
    // and window events are stored with the window's label, so tests can filter per window. The
    // backend is made by the driver and handed over to the App, and the run-event callback ignores
    // every event.
    void start()
    {
        AppBuilder builder;
        builder.command_handler([this](CommandCall& call) { return handle(call); })
            .on_page_load([this](const Window& window, const PageLoadEvent& event) {
                page_loads.push_back({window.label(), event});
            })
            .on_window_event([this](const Window& window, WindowEvent& event) {
                window_events.push_back({window.label(), event});
            });
        std::unique_ptr<Backend> backend = driver.make_backend();
        Result<App> built = builder.build(contract_context(), std::move(backend));
        ASSERT_TRUE(built) << built.error();
        app.emplace(std::move(built).value());
        Status started = app->start([](const AppHandle&, const RunEvent&) {});
        ASSERT_TRUE(started) << started.error();
    }

    // Takes only echo and slow_echo. Returning false for any other name leaves the answer to the
    // framework, which is how "unhandled" ends as not found. Each taken call is recorded before it
    // can be moved.
    bool handle(CommandCall& call)
    {
        if (call.name != "echo" && call.name != "slow_echo") return false;
        calls.push_back(record_call(call));
        if (call.name == "echo") {
            // Answered before the handler returns: the arguments come back under "echo", next to
            // TRICKY_TEXT, to test the way back as well as the way in.
            call.reply.resolve({{"echo", call.args.json()}, {"text", TRICKY_TEXT}});
            return true;
        }
        // Answered from another thread, as task commands are.
        AppHandle caller_app = call.app;
        // The AppHandle is copied out first because the capture moves call, after which call.app
        // would be read from a moved-from object; the task resolves with the bare arguments, so
        // {"n": 7} comes back as {"n": 7}.
        caller_app.spawn([call = std::move(call)]() mutable { call.reply.resolve(call.args.json()); });
        return true;
    }

    // Only valid after start() has emplaced the App.
    AppHandle handle() const { return app->handle(); }

    // Handlers are installed only when given, so a default-constructed handler leaves the
    // builder's own behaviour in place.
    Window build(WindowConfig config, NavigationHandler on_navigation = {}, NewWindowHandler on_new_window = {})
    {
        WindowBuilder builder(handle(), std::move(config));
        if (on_navigation) builder.on_navigation(std::move(on_navigation));
        if (on_new_window) builder.on_new_window(std::move(on_new_window));
        Result<Window> built = builder.build();
        EXPECT_TRUE(built) << built.error();
        return std::move(built).value();
    }

    // The title is derived from the label, so BuildsAWindowFromItsConfiguration expects "Contract
    // main" for "main"; size is a fixed 400 by 300.
    static WindowConfig config(std::string label, std::string url = "index.html")
    {
        WindowConfig config;
        config.label = std::move(label);
        config.url = std::move(url);
        config.title = "Contract " + config.label;
        config.width = 400;
        config.height = 300;
        return config;
    }

    // Scans every load recorded so far, so a Finished event from any earlier load of that label
    // and URL also counts.
    bool finished_loading(const std::string& label, const std::string& url)
    {
        for (const auto& [window, event] : page_loads) {
            if (window == label && event.phase == PageLoadPhase::Finished && event.url == url) return true;
        }
        return false;
    }

    // Builds a window on the first page and waits until the page has loaded.
    Window loaded_window(const std::string& label, NavigationHandler on_navigation = {},
                         NewWindowHandler on_new_window = {})
    {
        Window window = build(config(label), std::move(on_navigation), std::move(on_new_window));
        // The driver is told the page loads; with the fake nothing would load on its own. The wait
        // is for a Finished event on FIRST_PAGE.
        driver.page_loads(label);
        EXPECT_TRUE(driver.pump_until([&] { return finished_loading(label, FIRST_PAGE); }, WAIT))
            << "the first page of " << label << " did not finish loading";
        return window;
    }

    // One driver per test, declared before app so it is destroyed after it even without TearDown.
    Driver driver;
    // Optional so the App can be built inside start() and released early in TearDown.
    std::optional<App> app;
    std::vector<std::pair<std::string, PageLoadEvent>> page_loads;
    std::vector<std::pair<std::string, WindowEvent>> window_events;
    std::vector<RecordedCall> calls;
};

// Declares the parameterised typed suite; every TYPED_TEST_P below must also be named in the
// REGISTER list at the end.
TYPED_TEST_SUITE_P(BackendContract);

// Checks the title, visibility and URL the configuration asked for, once the page has loaded.
TYPED_TEST_P(BackendContract, BuildsAWindowFromItsConfiguration)
{
    Window window = this->loaded_window("main");
    EXPECT_EQ(this->driver.native_title("main"), "Contract main");
    Result<bool> visible = window.is_visible();
    ASSERT_TRUE(visible) << visible.error();
    EXPECT_TRUE(*visible);
    Result<std::string> url = window.url();
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, FIRST_PAGE);
    ASSERT_TRUE(this->handle().get_window("main"));
    // A second window with the same label is refused.
    EXPECT_FALSE(WindowBuilder(this->handle(), this->config("main")).build());
}

// Each value_or fallback is the opposite of the expected value, so a failed query also fails the
// check.
TYPED_TEST_P(BackendContract, HiddenWindowIsShownAndHiddenOnRequest)
{
    WindowConfig hidden = this->config("main");
    hidden.visible = false;
    Window window = this->build(hidden);
    EXPECT_EQ(window.is_visible().value_or(true), false);
    ASSERT_TRUE(window.show());
    EXPECT_EQ(window.is_visible().value_or(false), true);
    ASSERT_TRUE(window.hide());
    EXPECT_EQ(window.is_visible().value_or(true), false);
}

// Focus is polled rather than read once, and both windows are checked, so focus must move from the
// first to the second.
TYPED_TEST_P(BackendContract, FocusRequestGivesTheWindowTheFocus)
{
    Window first = this->build(this->config("main"));
    Window second = this->build(this->config("other"));
    ASSERT_TRUE(first.set_focus());
    EXPECT_TRUE(this->driver.pump_until([&] { return first.is_focused().value_or(false); }, WAIT));
    ASSERT_TRUE(second.set_focus());
    EXPECT_TRUE(this->driver.pump_until([&] { return second.is_focused().value_or(false); }, WAIT));
}

// Three scripts evaluated back to back must arrive in that order, the tricky text among them
// unchanged.
TYPED_TEST_P(BackendContract, EvaluatedScriptsReachThePageInOrder)
{
    Window window = this->loaded_window("main");
    ASSERT_TRUE(window.eval(mark_script("first")));
    ASSERT_TRUE(window.eval(mark_script(TRICKY_TEXT)));
    ASSERT_TRUE(window.eval(mark_script("last")));
    // Reading the marks turns the loop itself, so it is polled rather than waited for.
    Result<std::vector<std::string>> marks = fail("not read");
    for (auto deadline = std::chrono::steady_clock::now() + WAIT; std::chrono::steady_clock::now() < deadline;) {
        marks = this->driver.marks("main");
        // Earlier reads may see fewer than three marks; stop as soon as all three are there.
        if (marks && marks->size() == 3) break;
        // A predicate that never holds makes this a 50 ms turn of the loop between reads.
        this->driver.pump_until([] { return false; }, 50ms);
    }
    ASSERT_TRUE(marks) << marks.error();
    EXPECT_EQ(*marks, (std::vector<std::string>{"first", TRICKY_TEXT, "last"}));
}

// A second window stays open after "main" closes; the old Window object must then fail every
// request, with the exact text checked for eval.
TYPED_TEST_P(BackendContract, RequestsToAClosedWindowFail)
{
    Window window = this->loaded_window("main");
    Window other = this->build(this->config("other"));
    ASSERT_TRUE(window.close());
    EXPECT_FALSE(this->handle().get_window("main"));
    Status evaluated = window.eval(mark_script("late"));
    ASSERT_FALSE(evaluated);
    EXPECT_EQ(evaluated.error(), "The window \"main\" does not exist.");
    EXPECT_FALSE(window.show());
    EXPECT_FALSE(window.url());
}

// Only "main" was built, so every recorded load must be its own: Started then Finished, both on
// FIRST_PAGE.
TYPED_TEST_P(BackendContract, PageLoadEventsCarryTheUrlInOrder)
{
    this->loaded_window("main");
    std::vector<PageLoadPhase> phases;
    for (const auto& [label, event] : this->page_loads) {
        EXPECT_EQ(label, "main");
        EXPECT_EQ(event.url, FIRST_PAGE);
        phases.push_back(event.phase);
    }
    EXPECT_EQ(phases, (std::vector<PageLoadPhase>{PageLoadPhase::Started, PageLoadPhase::Finished}));
}

// The handler answers every URL except the "?refused" one and records each question, including the
// first load (checked at 283).
TYPED_TEST_P(BackendContract, NavigationHandlerDecidesEveryNavigation)
{
    std::vector<std::string> asked;
    Window window = this->loaded_window("main", [&](const std::string& url) {
        asked.push_back(url);
        return url != OTHER_PAGE + std::string("?refused");
    });
    ASSERT_EQ(asked, std::vector<std::string>{FIRST_PAGE});

    // A refused navigation leaves the window on FIRST_PAGE; the wait only confirms the handler was
    // asked.
    this->driver.page_navigates("main", OTHER_PAGE + std::string("?refused"));
    ASSERT_TRUE(this->driver.pump_until([&] { return asked.size() == 2; }, WAIT)) << "the handler was not asked";
    EXPECT_EQ(asked.back(), OTHER_PAGE + std::string("?refused"));
    EXPECT_EQ(window.url().value_or(""), FIRST_PAGE);

    // An accepted navigation needs the driver's page load before a Finished event on OTHER_PAGE
    // can appear.
    this->driver.page_navigates("main", OTHER_PAGE);
    this->driver.page_loads("main");
    EXPECT_TRUE(this->driver.pump_until([&] { return this->finished_loading("main", OTHER_PAGE); }, WAIT));
    EXPECT_EQ(asked.back(), OTHER_PAGE);
    EXPECT_EQ(window.url().value_or(""), OTHER_PAGE);
}

// Here the navigation comes from code rather than from the page, and the handler refuses
// OTHER_PAGE itself.
TYPED_TEST_P(BackendContract, NavigateFromCodeAsksTheHandlerToo)
{
    std::vector<std::string> asked;
    Window window = this->loaded_window("main", [&](const std::string& url) {
        asked.push_back(url);
        return url != OTHER_PAGE;
    });
    // A refused navigation is no failure; the page stays.
    ASSERT_TRUE(window.navigate(OTHER_PAGE));
    // The handler has already been asked when navigate() returns, with no pumping in between.
    EXPECT_EQ(asked, (std::vector<std::string>{FIRST_PAGE, OTHER_PAGE}));
    // A fixed 200 ms turn gives a wrongly started load time to show up before the URL is read.
    this->driver.pump_until([] { return false; }, 200ms);
    EXPECT_EQ(window.url().value_or(""), FIRST_PAGE);
}

// The handler records each URL and the opener's label. It refuses the "?refused" URL by returning
// nullopt. Otherwise it builds "popup-1" on about:blank, tied to the request, with a navigation
// handler that accepts and records every URL. The locals it captures by reference live until the
// test ends.
TYPED_TEST_P(BackendContract, NewWindowHandlerBuildsOrRefusesPagesWindows)
{
    std::vector<std::string> requested;
    std::vector<std::string> popup_asked;
    std::string opener;
    AppHandle handle = this->handle();
    NewWindowHandler on_new_window = [&](const std::string& url,
                                         const NewWindowRequest& request) -> std::optional<Window> {
        requested.push_back(url);
        opener = request.opener ? request.opener->opener_label() : "";
        if (url == OTHER_PAGE + std::string("?refused")) return std::nullopt;
        WindowConfig popup = this->config("popup-1", "about:blank");
        Result<Window> built = WindowBuilder(handle, popup)
                                   .opener(request)
                                   .on_navigation([&](const std::string& asked) {
                                       popup_asked.push_back(asked);
                                       return true;
                                   })
                                   .build();
        if (!built) return std::nullopt;
        return *built;
    };
    // The Window returned is not kept; the test reaches windows through the AppHandle instead.
    this->loaded_window("main", {}, on_new_window);

    this->driver.page_opens_window("main", OTHER_PAGE + std::string("?refused"));
    // After the refusal the handler was asked once and no popup exists.
    ASSERT_TRUE(this->driver.pump_until([&] { return requested.size() == 1; }, WAIT));
    EXPECT_FALSE(handle.get_window("popup-1"));

    this->driver.page_opens_window("main", OTHER_PAGE);
    // The page's URL must reach the popup as a navigation its own handler is asked about, not only
    // as the handler's url argument.
    ASSERT_TRUE(this->driver.pump_until(
        [&] { return std::find(popup_asked.begin(), popup_asked.end(), OTHER_PAGE) != popup_asked.end(); }, WAIT))
        << "the new window's navigation handler never saw the page's URL";
    EXPECT_EQ(requested.back(), OTHER_PAGE);
    EXPECT_EQ(opener, "main");
    ASSERT_TRUE(handle.get_window("popup-1"));
}

// A nested argument mixing text, numbers, null and booleans must come back equal, both from a
// direct answer (echo) and from one given in a task (slow_echo).
TYPED_TEST_P(BackendContract, BridgeRepliesCarryDataIntact)
{
    this->loaded_window("main");
    nlohmann::json args = {{"text", TRICKY_TEXT}, {"list", {1, 2.5, nullptr, true}}, {"nested", {{"a", "b"}}}};
    Result<PageReply> reply = this->driver.page_calls("main", "echo", args);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->kind, PageReplyKind::Resolved) << reply->value.dump();
    EXPECT_EQ(reply->value, (nlohmann::json{{"echo", args}, {"text", TRICKY_TEXT}}));

    Result<PageReply> later = this->driver.page_calls("main", "slow_echo", {{"n", 7}});
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(later->value, (nlohmann::json{{"n", 7}}));

    // Only the two taken calls were recorded; the first must carry "main" and FIRST_PAGE in every
    // caller field.
    ASSERT_EQ(this->calls.size(), 2u);
    EXPECT_EQ(this->calls[0].caller_label, "main");
    EXPECT_EQ(this->calls[0].caller_url, FIRST_PAGE);
    EXPECT_EQ(this->calls[0].caller_href, FIRST_PAGE);
    EXPECT_EQ(this->calls[0].window_url, FIRST_PAGE);
    EXPECT_EQ(this->calls[0].args, args);
}

// Each case expects the framework's rejection text. A command no grant names, a name differing
// only in case, and a window without grants all fail the ACL check. A granted command the handler
// refuses is not found. No case reaches the recording part of handle().
TYPED_TEST_P(BackendContract, BridgeRefusesWithTheFrameworksTexts)
{
    this->loaded_window("main");
    this->loaded_window("intruder");
    struct Case {
        const char* label;
        const char* command;
        const char* rejection;
    } cases[] = {
        {"main", "secret", "Command secret not allowed by ACL"},
        {"main", "unhandled", "Command unhandled not found"},
        {"main", "Echo", "Command Echo not allowed by ACL"},
        {"intruder", "echo", "Command echo not allowed by ACL"},
    };
    for (const Case& c : cases) {
        Result<PageReply> reply = this->driver.page_calls(c.label, c.command, nlohmann::json::object());
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->kind, PageReplyKind::Rejected) << c.label << " " << c.command;
        EXPECT_EQ(reply->value, c.rejection) << c.label << " " << c.command;
    }
    EXPECT_TRUE(this->calls.empty());
}

// Each built-in path must come from the engine with the same type, policy and bytes as serve_asset
// gives for the same table and POLICY.
TYPED_TEST_P(BackendContract, BuiltInPagesComeWithTheirTypeAndPolicy)
{
    this->loaded_window("main");
    const EmbeddedAssetTable table = contract_pages();
    for (const char* path : {"/style.css", "/index.html", "/page.js"}) {
        Result<ServedAsset> expected = serve_asset(table, path, POLICY);
        ASSERT_TRUE(expected) << expected.error();
        Result<ServedAsset> served = this->driver.page_fetches("main", path);
        ASSERT_TRUE(served) << path << ": " << served.error();
        EXPECT_EQ(served->mime_type, expected->mime_type) << path;
        EXPECT_EQ(served->content_security_policy, expected->content_security_policy) << path;
        EXPECT_EQ(served->bytes, expected->bytes) << path;
    }
    // The stylesheet is also checked literally: its policy's script-src gains a sha256 source
    // after 'self', and an unknown path must fail.
    Result<ServedAsset> style = this->driver.page_fetches("main", "/style.css");
    ASSERT_TRUE(style) << style.error();
    EXPECT_EQ(style->mime_type, "text/css");
    EXPECT_TRUE(style->content_security_policy.starts_with("default-src 'self'; script-src 'self' 'sha256-"))
        << style->content_security_policy;
    EXPECT_FALSE(this->driver.page_fetches("main", "/missing.html"));
}

// A window whose engine process ended stays, says so once, and shows a page again when asked.
TYPED_TEST_P(BackendContract, AnEndedWebProcessIsReportedAndTheWindowLoadsAgain)
{
    Window window = this->loaded_window("main");
    this->driver.web_process_ends("main");
    // Counts only the ended-process reports for "main".
    auto ended = [&] {
        return std::count_if(this->window_events.begin(), this->window_events.end(), [](const auto& entry) {
            return entry.first == "main" && entry.second.kind == WindowEventKind::WebProcessEnded;
        });
    };
    ASSERT_TRUE(this->driver.pump_until([&] { return ended() > 0; }, WAIT)) << "the end was not reported";
    // After the first report, a further 200 ms turn lets a duplicate report arrive before the
    // count must be exactly one.
    this->driver.pump_until([] { return false; }, 200ms);
    EXPECT_EQ(ended(), 1);
    // The assertion at 423 guarantees a matching entry exists, so report is not the end iterator
    // here.
    auto report = std::find_if(this->window_events.begin(), this->window_events.end(),
                               [](const auto& entry) { return entry.second.kind == WindowEventKind::WebProcessEnded; });
    EXPECT_EQ(report->second.process_end, WebProcessEnd::EndedByApplication);
    ASSERT_TRUE(this->handle().get_window("main"));

    // The window comes back by navigating, and a bridge call must again resolve on the new page.
    ASSERT_TRUE(window.navigate(OTHER_PAGE));
    this->driver.page_loads("main");
    ASSERT_TRUE(this->driver.pump_until([&] { return this->finished_loading("main", OTHER_PAGE); }, WAIT))
        << "the window did not load a page again";
    Result<PageReply> reply = this->driver.page_calls("main", "echo", {{"again", true}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->kind, PageReplyKind::Resolved) << reply->value.dump();
}

// Lists all thirteen tests; a backend runs them by instantiating this suite with its driver type.
REGISTER_TYPED_TEST_SUITE_P(BackendContract, BuildsAWindowFromItsConfiguration, HiddenWindowIsShownAndHiddenOnRequest,
                            FocusRequestGivesTheWindowTheFocus, EvaluatedScriptsReachThePageInOrder,
                            RequestsToAClosedWindowFail, PageLoadEventsCarryTheUrlInOrder,
                            NavigationHandlerDecidesEveryNavigation, NavigateFromCodeAsksTheHandlerToo,
                            NewWindowHandlerBuildsOrRefusesPagesWindows, BridgeRepliesCarryDataIntact,
                            BridgeRefusesWithTheFrameworksTexts, BuiltInPagesComeWithTheirTypeAndPolicy,
                            AnEndedWebProcessIsReportedAndTheWindowLoadsAgain);

} // namespace tovan::contract
