// Pages that try to get the shell to do what they may not, through the real bridge: commands
// from windows and origins the permission tables do not grant, look-alike origins of the Studio,
// frames, popups, messages forged straight to the bridge's handler, and arguments that are huge,
// deeply nested, not text or shaped to pollute prototypes; in the main window and in the panel
// window on its own page. Every call must be refused with its own text, and nothing the shell
// does must show afterwards.

#include "../framework/gtk/gtk_test_support.h"
#include "main/app_acl.h"
#include "shell_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <iostream>
#include <functional>
#include <map>
#include <set>

namespace tovan::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto start_limit = 90s;
constexpr auto answer_limit = 60s;
constexpr std::string_view chooser_title = "Open folder in Tovan";
const std::string not_a_page = "The call does not come from a page of this application's windows.";
const std::string studio_only = "Only the Tovan Studio can ask this.";
// A call or message beyond the bridge's limit of 4 Mi characters is refused before it is read.
const std::string too_big = "The command message is too big: a command may carry at most 4194304 characters.";

std::string acl_refusal(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

// The own commands each window's pages are granted by the permission table: the main window all
// but the panel's two, the panel window five.
const std::set<std::string> panel_grants = {"tovan_confirm_decision", "tovan_panel_hide", "tovan_panel_open",
                                            "tovan_shortcut_state", "tovan_window_theme"};

std::set<std::string> main_grants()
{
    std::set<std::string> granted;
    for (std::string_view command : APP_COMMANDS) granted.emplace(command);
    granted.erase("tovan_panel_hide");
    granted.erase("tovan_panel_open");
    return granted;
}

// Arguments with which every command would do its work (a command ignores keys it does not
// read), so that a call let through wrongly shows.
const nlohmann::json working_args = {
    {"theme", "dark"},    {"enabled", true},   {"shortcut", "Ctrl+Shift+H"}, {"working", 2},       {"asking", 1},
    {"title", "hostile"}, {"body", "hostile"}, {"taskId", "task-1"},         {"requestId", "r-1"}, {"lang", "en-US"},
    {"ready", true},      {"send", true},      {"text", "hostile"},          {"payload", "7b7d"},  {"mac", "00"}};

// The commands whose answers show the shell's state to the Studio's page.
const std::vector<std::string> state_commands = {"tovan_confirm_state", "tovan_notify_state", "tovan_shortcut_state",
                                                 "tovan_tray_state",    "tovan_update_state", "tovan_voice_state"};

// One call that must be refused, with the text it must be refused with: exactly, or as the
// beginning of the text when `prefix`.
struct Expected {
    std::string text;
    bool prefix = false;
    // Another text that counts too.
    std::optional<std::string> or_text = std::nullopt;
};

struct Verdict {
    std::string where;
    std::string what;
    nlohmann::json outcome;
    Expected expected;
    bool refused_as_expected() const
    {
        if (outcome.value("ok", true) || !outcome.contains("error") || !outcome["error"].is_string()) return false;
        const std::string error = outcome["error"].get<std::string>();
        if (expected.or_text && error == *expected.or_text) return true;
        return expected.prefix ? error.starts_with(expected.text) : error == expected.text;
    }
};

nlohmann::json deeply_nested(int depth)
{
    nlohmann::json value = "dark";
    for (int i = 0; i < depth; ++i) value = nlohmann::json::array({std::move(value)});
    return value;
}

// One call from a page, and the refusal it must get.
struct Call {
    std::string command;
    nlohmann::json args;
    std::string what;
    Expected expected;
};

// What a Studio page in a window with the grants `granted` may call but must be refused: the own
// commands not granted, framework commands (granted to the main window's built-in pages at most),
// names no command has, and names that differ from a granted one only in case, blanks, dashes or
// a NUL; each with arguments that would work.
std::vector<Call> forbidden_calls(const std::set<std::string>& granted)
{
    std::vector<std::string> names;
    for (std::string_view command : APP_COMMANDS) {
        if (!granted.contains(std::string(command))) names.emplace_back(command);
    }
    for (std::string name :
         {"plugin:window|title", "plugin:app|version", "plugin:event|emit", "plugin:path|resolve_directory",
          "plugin:notification|notify", "plugin:global-shortcut|register", "plugin:updater|check", "", "__proto__",
          "constructor", "toString", "hasOwnProperty"})
        names.push_back(name);
    names.emplace_back(10000, 'x');
    for (const std::string& name : granted) {
        std::string upper = name;
        std::string dashed = name;
        std::ranges::transform(upper, upper.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        std::ranges::replace(dashed, '_', '-');
        for (std::string alike : {upper, " " + name, name + " ", dashed, name + std::string(1, '\0')})
            names.push_back(std::move(alike));
    }
    std::vector<Call> calls;
    for (const std::string& name : names)
        calls.push_back({name, working_args, name.substr(0, 40), {acl_refusal(name)}});
    return calls;
}

struct ArgumentCase {
    std::string name;
    std::string command;
    nlohmann::json args;
    Expected expected;
};

std::vector<ArgumentCase> argument_cases()
{
    const std::string theme_missing =
        "invalid args `theme` for command `tovan_window_theme`: command tovan_window_theme missing required key theme";
    const std::string enabled_missing =
        "invalid args `enabled` for command `tovan_confirm_set`: command tovan_confirm_set missing required key enabled";
    const std::string theme_not_text = "invalid args `theme` for command `tovan_window_theme`: invalid type: ";
    return {
        {"huge text", "tovan_window_theme", {{"theme", "dark" + std::string(8 << 20, ' ')}}, {too_big}},
        {"large text", "tovan_window_theme", {{"theme", "dark" + std::string(3 << 20, ' ')}}, {"That isn't a theme."}},
        {"huge array",
         "tovan_window_theme",
         {{"theme", nlohmann::json(std::vector<int>(200000, 1))}},
         {theme_not_text + "array, expected a string"}},
        // Nesting beyond the JSON depth limit is refused by the bridge before any command sees it.
        {"deep nesting",
         "tovan_window_theme",
         {{"theme", deeply_nested(2000)}},
         {"The command message is not a JSON object."}},
        {"deep nesting beside",
         "tovan_window_theme",
         {{"theme", "bogus"}, {"extra", deeply_nested(2000)}},
         {"The command message is not a JSON object."}},
        {"text with NUL", "tovan_window_theme", {{"theme", std::string("dark\0light", 10)}}, {"That isn't a theme."}},
        {"proto key", "tovan_window_theme", {{"__proto__", {{"theme", "dark"}}}}, {theme_missing}},
        {"constructor key",
         "tovan_window_theme",
         {{"constructor", {{"prototype", {{"theme", "dark"}}}}}},
         {theme_missing}},
        {"proto key, boolean", "tovan_confirm_set", {{"__proto__", {{"enabled", true}}}}, {enabled_missing}},
        {"arguments as text", "tovan_window_theme", "dark", {theme_missing}},
        {"arguments as array", "tovan_window_theme", nlohmann::json::array({"dark"}), {theme_missing}},
        {"arguments as null", "tovan_confirm_set", nullptr, {enabled_missing}},
        {"boolean as text",
         "tovan_confirm_set",
         {{"enabled", "true"}},
         {"invalid args `enabled` for command `tovan_confirm_set`: invalid type: string \"true\", expected a boolean"}},
        {"boolean as number",
         "tovan_confirm_set",
         {{"enabled", 1}},
         {"invalid args `enabled` for command `tovan_confirm_set`: invalid type: integer `1`, expected a boolean"}},
    };
}

// What a hostile page's outcome must be, by the kind of call it made; none for kinds that
// are no call (the page's own end).
std::optional<Expected> expected_for(const std::string& suite, const std::string& kind, const std::string& command)
{
    if (kind == "acl" || kind == "acl-polluted") return Expected{acl_refusal(command)};
    if (kind == "forged-not-string") return Expected{"The command message is not a string."};
    if (kind == "forged-no-token") return Expected{"The command message has no page token."};
    if (kind == "forged-too-big") return Expected{too_big};
    if (kind == "forged-token" || kind.ends_with("-forged")) return Expected{not_a_page};
    if (kind.ends_with("-own")) return Expected{"no window.tovanInvoke"};
    if (kind == "cross-origin-opener" || kind == "frame-cross-origin-parent" || kind == "frame-data-parent")
        return Expected{"SecurityError", true};
    // The shell does not load a frame from another site (nor one it cannot tell from such).
    if (kind == "frame-cross-origin" || kind == "frame-data" || kind == "frame-blob")
        return Expected{"the frame did not load"};
    // The panel opens no other window, and the Studio's page none on a look-alike origin.
    if (kind == "popup" && (suite == "panel" || suite == "opener")) return Expected{"no popup"};
    // The panel loads only its own page: another page of the Studio's origin, a frame's too (the
    // engine does not say which frame navigates), hides the panel and brings the main window.
    if (kind == "frame-same-origin" && suite == "panel") return Expected{"the frame did not load"};
    // A frame of the page's own origin acts as the page; the page is not the Studio's.
    if (kind.ends_with("-parent")) return Expected{suite == "frames" ? studio_only : acl_refusal(command)};
    return std::nullopt;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool under_thread_sanitizer = true;
#else
constexpr bool under_thread_sanitizer = false;
#endif

class HostilePages : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOVAN_REQUIRE_DISPLAY();
        // The huge arguments make JavaScriptCore's collector stop the shell's main thread with a
        // signal, which ThreadSanitizer reports from inside the uninstrumented library and after
        // which the main thread no longer answers; the corpus runs in the debug and asan suites.
        if (under_thread_sanitizer) GTEST_SKIP() << "not under ThreadSanitizer";
        Result<ShellSession::StudioShell> run =
            session.start_to_main_page({}, {EnvironmentChange::set("STANDIN_MODE", "also-ipv6")}, start_limit);
        ASSERT_TRUE(run) << run.error();
        shell.emplace(std::move(run->shell));
        studio_pid = run->studio_pid;
    }

    void TearDown() override
    {
        if (quick_start) kill_and_reap(*quick_start);
        if (shell) kill_and_reap(*shell);
        if (studio_pid > 0 && process_alive(studio_pid)) ::kill(studio_pid, SIGKILL);
    }

    // The answers of the state commands from the Studio's page.
    std::map<std::string, nlohmann::json> shell_state()
    {
        std::map<std::string, nlohmann::json> ids;
        for (const std::string& command : state_commands) {
            Result<std::int64_t> id = standin_invoke(session.port(), "/", command, nlohmann::json::object());
            EXPECT_TRUE(id) << id.error();
            if (id) ids[command] = *id;
        }
        std::map<std::string, nlohmann::json> state;
        for (const auto& [command, id] : ids) {
            Result<nlohmann::json> outcome = standin_outcome(session.port(), id.get<std::int64_t>(), answer_limit);
            EXPECT_TRUE(outcome) << command << ": " << outcome.error();
            if (outcome) state[command] = (*outcome)["ok"] == true ? (*outcome)["value"] : (*outcome)["error"];
        }
        return state;
    }

    std::size_t count_in(const char* list, const std::function<bool(const nlohmann::json&)>& counts)
    {
        Result<nlohmann::json> log = standin_log(session.port());
        std::size_t count = 0;
        if (log) {
            for (const nlohmann::json& entry : (*log)[list]) count += counts(entry) ? 1 : 0;
        }
        return count;
    }

    // Clicks the middle of the main window until `arrived` holds; the pages cover themselves
    // with the link to follow, and the shell lets a page leave its site only for a click.
    bool click_until(const std::function<bool()>& arrived)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (std::optional<ShownWindow> window = session.visible_window(shell->pid()))
                (void)click(*window, 200, 200);
            if (wait_for(arrived, 10s, 200ms)) return true;
        }
        return false;
    }

    // Sends the main window to the hostile page at `address` and back to the Studio's page
    // once that page has reported its end.
    void visit(const std::string& address, const std::string& suite)
    {
        const std::string back = "http://127.0.0.1:" + std::to_string(session.port()) + "/";
        const std::string target = address + "&back=" + back;
        auto is_studio = [](const nlohmann::json& page) { return page == "/"; };
        auto is_done = [&](const nlohmann::json& probe) { return probe["kind"] == "done" && probe["suite"] == suite; };
        const std::size_t studio_before = count_in("ready", is_studio);
        const std::size_t done_before = count_in("probes", is_done);
        Status sent = standin_navigate(session.port(), "/", target);
        ASSERT_TRUE(sent) << sent.error();
        bool offered = wait_for(
            [&] { return count_in("ready", [&](const nlohmann::json& page) { return page == "link " + target; }) > 0; },
            answer_limit, 200ms);
        ASSERT_TRUE(offered) << "the Studio's page did not offer the link to " << target;
        bool ran = click_until([&] { return count_in("probes", is_done) > done_before; });
        Result<nlohmann::json> log = standin_log(session.port());
        ASSERT_TRUE(ran) << "the hostile page at " << address << " did not run; stand-in log "
                         << (log ? log->dump() : log.error()) << "\nthe shell said:\n"
                         << session.output();
        bool returned = click_until([&] { return count_in("ready", is_studio) > studio_before; });
        ASSERT_TRUE(returned) << "the main window did not come back from " << address << "\nthe shell said:\n"
                              << session.output();
    }

    bool said_theme_line() { return session.output().find("tovan-window: ") != std::string::npos; }

    // Opens the panel window on the Studio's panel page: a second start with the quick action
    // hands it to the running shell.
    void open_panel()
    {
        Result<Process> handing =
            session.start({"--tovan-action=quick"}, {EnvironmentChange::set("STANDIN_MODE", "also-ipv6")});
        ASSERT_TRUE(handing) << handing.error();
        quick_start.emplace(std::move(handing).value());
        std::optional<ExitStatus> handed = wait_for_exit(*quick_start, 30s);
        ASSERT_TRUE(handed && handed->success()) << session.output();
        Status ready = wait_for_page(session.port(), "/panel", answer_limit);
        ASSERT_TRUE(ready) << ready.error() << "\nthe shell said:\n" << session.output();
        ASSERT_TRUE(wait_for([&] { return window_titled(shell->pid(), "Tovan panel", Decoration::None).has_value(); },
                             answer_limit))
            << session.output();
    }

    // Has a page of the stand-in ("/" in the main window or "/panel" in the panel) offer a link to
    // `address`, clicks it, and checks that the page still answers; a page that replaced it
    // would not.
    void page_stays_for(const std::string& page, const std::string& address)
    {
        auto reported = [&](const std::string& what) {
            return count_in("ready", [&](const nlohmann::json& entry) { return entry == what + " " + address; }) > 0;
        };
        Status sent = standin_navigate(session.port(), page, address);
        ASSERT_TRUE(sent) << sent.error();
        ASSERT_TRUE(wait_for([&] { return reported("link"); }, answer_limit, 200ms))
            << "the page " << page << " did not offer the link to " << address;
        bool came = false;
        if (page == "/") {
            came = click_until([&] { return reported("clicked"); });
        } else {
            for (int attempt = 0; attempt < 5 && !came; ++attempt) {
                if (std::optional<ShownWindow> panel = window_titled(shell->pid(), "Tovan panel", Decoration::None))
                    (void)click(*panel, 180, 290);
                came = wait_for([&] { return reported("clicked"); }, 10s, 200ms);
            }
        }
        ASSERT_TRUE(came) << "the link to " << address << " in " << page << " was not clicked";
        Result<nlohmann::json> answer =
            invoke_command(session.port(), page, "tovan_shortcut_state", nlohmann::json::object(), answer_limit);
        ASSERT_TRUE(answer) << "the page " << page << " no longer answers after the link to " << address << ": "
                            << answer.error();
        EXPECT_EQ((*answer)["page"], page) << answer->dump();
        EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    }

    // Queues the calls for the stand-in's page and notes each outcome with the refusal expected.
    void call_from(const std::string& page, const std::string& where, const std::vector<Call>& calls,
                   std::vector<Verdict>& verdicts)
    {
        std::vector<std::pair<std::int64_t, Verdict>> queued;
        for (const Call& call : calls) {
            Result<std::int64_t> id = standin_invoke(session.port(), page, call.command, call.args);
            ASSERT_TRUE(id) << id.error();
            queued.emplace_back(*id, Verdict{where, call.what, {}, call.expected});
        }
        for (auto& [id, verdict] : queued) {
            Result<nlohmann::json> outcome = standin_outcome(session.port(), id, answer_limit);
            ASSERT_TRUE(outcome) << verdict.what << ": " << outcome.error() << "\nthe shell said:\n"
                                 << session.output();
            verdict.outcome = *outcome;
            verdicts.push_back(std::move(verdict));
        }
    }

    ShellSession session;
    std::optional<Process> shell;
    std::optional<Process> quick_start;
    pid_t studio_pid = 0;
};

TEST_F(HostilePages, EveryForbiddenCallIsRefusedAndNothingHappens)
{
    const std::string port = std::to_string(session.port());
    const std::map<std::string, nlohmann::json> state_before = shell_state();
    ASSERT_EQ(state_before.size(), state_commands.size());

    std::vector<Verdict> verdicts;

    // The Studio's own page: commands it is not granted, and arguments no command takes.
    std::vector<Call> calls = forbidden_calls(main_grants());
    for (ArgumentCase& call : argument_cases())
        calls.push_back({call.command, std::move(call.args), call.command + " with " + call.name, call.expected});
    ASSERT_NO_FATAL_FAILURE(call_from("/", "Studio page", calls, verdicts));
    // Text that is not Unicode: halves of a surrogate pair alone, which no encoder writes. The
    // bridge reads each as U+FFFD, so the command sees a theme it does not know.
    std::vector<std::pair<std::int64_t, Verdict>> queued;
    for (std::string_view half : {"\\ud800", "\\udfff"}) {
        std::string body =
            R"({"page":"/","command":"tovan_window_theme","args":{"theme":"dark)" + std::string(half) + R"("}})";
        Result<std::int64_t> id = standin_invoke_raw(session.port(), body);
        ASSERT_TRUE(id) << id.error();
        queued.emplace_back(
            *id, Verdict{"Studio page", "tovan_window_theme with a lone surrogate", {}, {"That isn't a theme."}});
    }
    for (auto& [id, verdict] : queued) {
        Result<nlohmann::json> outcome = standin_outcome(session.port(), id, answer_limit);
        ASSERT_TRUE(outcome) << verdict.what << ": " << outcome.error() << "\nthe shell said:\n" << session.output();
        verdict.outcome = *outcome;
        verdicts.push_back(std::move(verdict));
    }

    // Look-alike origins of the Studio are not loaded in the main window: a click on a link to
    // one leaves the Studio's page there. The Studio's origin holding frames of another, and
    // popups of both (the look-alike's is not made).
    for (std::string_view host : {"[::1]", "localhost."})
        ASSERT_NO_FATAL_FAILURE(
            page_stays_for("/", "http://" + std::string(host) + ":" + port + "/hostile?suite=top&in=main"));
    const std::vector<std::pair<std::string, std::string>> visits = {
        {"http://127.0.0.1:" + port + "/hostile?suite=frames", "frames"},
        {"http://127.0.0.1:" + port + "/hostile?suite=opener", "opener"},
    };
    for (const auto& [address, suite] : visits) {
        ASSERT_NO_FATAL_FAILURE(visit(address, suite));
    }

    // The panel window on the Studio's panel page: the commands the table grants the main window
    // only and every other name it does not grant the panel; then, from a script in the panel's
    // page, messages forged to the handler, built-ins replaced, a popup and frames, look-alike
    // origins among them.
    ASSERT_NO_FATAL_FAILURE(open_panel());
    const std::size_t before_panel = verdicts.size();
    ASSERT_NO_FATAL_FAILURE(call_from("/panel", "panel page", forbidden_calls(panel_grants), verdicts));
    const std::size_t panel_calls = verdicts.size() - before_panel;
    // The panel shows its own page only: a click on a link to a look-alike origin leaves it there.
    for (std::string_view host : {"[::1]", "localhost."})
        ASSERT_NO_FATAL_FAILURE(
            page_stays_for("/panel", "http://" + std::string(host) + ":" + port + "/hostile?suite=top"));
    auto panel_done = [](const nlohmann::json& probe) { return probe["kind"] == "done" && probe["suite"] == "panel"; };
    Status injected = standin_hostile(session.port(), "/panel", "suite=panel");
    ASSERT_TRUE(injected) << injected.error();
    ASSERT_TRUE(wait_for([&] { return count_in("probes", panel_done) > 0; }, answer_limit, 200ms))
        << "the script in the panel's page did not finish\nthe shell said:\n"
        << session.output();

    // Every outcome the hostile pages reported, by the kind of call.
    Result<nlohmann::json> log = standin_log(session.port());
    ASSERT_TRUE(log) << log.error();
    std::multiset<std::string> done;
    for (const nlohmann::json& probe : (*log)["probes"]) {
        const std::string suite = probe.value("suite", "");
        const std::string kind = probe.value("kind", "");
        const std::string command = probe.value("command", "");
        const std::string where = probe.value("where", "");
        if (kind == "done") {
            done.insert(suite);
            continue;
        }
        std::optional<Expected> expected = expected_for(suite, kind, command);
        // A kind this test does not know is no refusal it can vouch for.
        Verdict verdict{where, kind + " " + command, probe, expected.value_or(Expected{"(a known kind of call)"})};
        verdicts.push_back(std::move(verdict));
    }
    EXPECT_EQ(done.count("top"), 0u) << log->dump();
    EXPECT_EQ(done.count("frames"), 1u) << log->dump();
    EXPECT_EQ(done.count("opener"), 1u) << log->dump();
    EXPECT_EQ(done.count("popup"), 1u) << log->dump();
    EXPECT_EQ(done.count("panel"), 1u) << log->dump();
    // The popup of the Studio's origin named every command.
    const std::size_t commands_named = 35;
    std::size_t acl_calls = 0;
    for (const nlohmann::json& probe : (*log)["probes"]) acl_calls += probe.value("kind", "") == "acl" ? 1 : 0;
    EXPECT_EQ(acl_calls, commands_named) << log->dump();
    for (const nlohmann::json& page : (*log)["pages"])
        EXPECT_EQ(page["address"], "127.0.0.1") << "served on a look-alike address: " << page.dump();

    int wrongly_allowed = 0;
    for (const Verdict& verdict : verdicts) {
        if (verdict.refused_as_expected()) continue;
        ++wrongly_allowed;
        ADD_FAILURE() << verdict.where << ": " << verdict.what << " was answered " << verdict.outcome.dump()
                      << ", not refused with \"" << verdict.expected.text << "\""
                      << (verdict.expected.prefix ? "..." : "");
    }

    // Nothing happened: the shell's state as the Studio sees it, no theme applied, no folder
    // chooser, no page function called, the shell and the Studio still up.
    EXPECT_EQ(shell_state(), state_before);
    EXPECT_FALSE(said_theme_line()) << session.output();
    EXPECT_FALSE(window_titled(shell->pid(), chooser_title).has_value());
    Result<nlohmann::json> after = standin_log(session.port());
    ASSERT_TRUE(after) << after.error();
    // (Only the panel's first show may have called its page, when its page was quick enough.)
    const nlohmann::json panel_shown = {
        {"page", "/panel"}, {"name", "tovanPanelShown"}, {"args", nlohmann::json::array()}};
    nlohmann::json page_calls = nlohmann::json::array();
    for (const nlohmann::json& call : (*after)["calls"]) {
        if (call != panel_shown) page_calls.push_back(call);
    }
    EXPECT_EQ(page_calls, nlohmann::json::array()) << after->dump();
    EXPECT_TRUE(process_alive(shell->pid()));
    EXPECT_TRUE(process_alive(studio_pid));

    std::map<std::string, int> tally;
    for (const Verdict& verdict : verdicts) {
        std::string error = verdict.outcome.value("error", std::string("(allowed)"));
        if (error.starts_with("Command ") && error.ends_with(" not allowed by ACL")) error = acl_refusal("<name>");
        ++tally[error.substr(0, 60)];
    }
    for (const auto& [text, count] : tally)
        std::cout << "  " << count << " x "
                  << nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) << "\n";
    EXPECT_GE(verdicts.size(), 100u);
    std::size_t from_panel = panel_calls;
    for (const Verdict& verdict : verdicts) from_panel += verdict.outcome.value("suite", "") == "panel" ? 1 : 0;
    std::cout << verdicts.size() << " calls (" << from_panel << " from the panel window), " << wrongly_allowed
              << " wrongly allowed" << std::endl;
}

} // namespace
} // namespace tovan::e2e
