#include "main/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "shell_app.h"

namespace tovan::testing {
namespace {

constexpr const char* studio_page = "http://127.0.0.1:4317/";
constexpr const char* panel_page = "http://127.0.0.1:4317/panel";

const std::set<std::string> main_thread_commands = {
    "tovan_notify_settings", "tovan_update_check", "tovan_update_download", "tovan_update_install",
    "tovan_update_later",    "tovan_update_state", "tovan_voice_cancel",    "tovan_voice_config",
    "tovan_voice_model_get", "tovan_voice_quiet",  "tovan_voice_settings",  "tovan_voice_speak",
    "tovan_voice_start",     "tovan_voice_stop",   "tovan_voice_tts_get",
};
const std::set<std::string> task_commands = {
    "tovan_confirm_decision", "tovan_confirm_set",   "tovan_confirm_state", "tovan_notify",
    "tovan_notify_decision",  "tovan_notify_enable", "tovan_notify_state",  "tovan_panel_hide",
    "tovan_panel_open",       "tovan_pick_folder",   "tovan_shortcut_set",  "tovan_shortcut_state",
    "tovan_tray_state",       "tovan_voice_state",   "tovan_window_theme",
};

std::string argument_failure(const std::string& key, const std::string& command, const std::string& detail)
{
    return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

std::string missing(const std::string& key, const std::string& command)
{
    return argument_failure(key, command, "command " + command + " missing required key " + key);
}

TEST(CommandTable, NamesMatchExactlyAndWhole)
{
    for (const std::set<std::string>* names : {&main_thread_commands, &task_commands})
        for (const std::string& name : *names) {
            const CommandEntry* entry = find_command(name);
            ASSERT_NE(entry, nullptr) << name;
            EXPECT_EQ(entry->name, name);
        }
    EXPECT_EQ(command_table().size(), main_thread_commands.size() + task_commands.size());
    for (const char* near_miss : {"Tovan_notify", "TOVAN_NOTIFY", "tovan_notify ", " tovan_notify", "tovan_notif",
                                  "tovan_notifyx", "tovan_", ""})
        EXPECT_EQ(find_command(near_miss), nullptr) << near_miss;
}

class Gateway : public ShellApp {
protected:
    void SetUp() override { start(); }
};

// A main-thread command is answered before the bridge's call returns; a task command's answer
// arrives only after the main loop has run again.
TEST_F(Gateway, MainThreadCommandsAnswerAtOnceAndTaskCommandsLater)
{
    show_page("main", studio_page);
    platform.folder_picker->script({FolderPickerOutcome::Kind::Cancelled, {}});
    for (const CommandEntry& entry : command_table()) {
        std::string name(entry.name);
        bool on_main_thread = main_thread_commands.contains(name);
        ASSERT_TRUE(on_main_thread || task_commands.contains(name)) << name;
        // Without arguments every call ends in the stand-in's or the reader's rejection.
        size_t call = fake->invoke_command("main", studio_page, name, CommandArgs::from_json(nlohmann::json::object()));
        EXPECT_EQ(fake->command_reply(call).has_value(), on_main_thread) << name;
        ASSERT_TRUE(fake->pump_until([&] { return fake->command_reply(call).has_value(); }, wait_limit)) << name;
    }
}

TEST_F(Gateway, ArgumentsAreReadBeforeTheBodyRuns)
{
    // Arguments that read well reach the body (or, for a feature this build lacks, its
    // not-available answer): whatever answers then, it is no argument failure.
    const std::string read_well;
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string expected;
    } cases[] = {
        {"tovan_tray_state", {{"asking", -1}, {"working", 0}}, argument_failure("asking", "tovan_tray_state", "")},
        {"tovan_tray_state",
         {{"asking", 4294967296LL}, {"working", 0}},
         argument_failure("asking", "tovan_tray_state", "")},
        {"tovan_tray_state", {{"asking", 1.5}, {"working", 0}}, argument_failure("asking", "tovan_tray_state", "")},
        {"tovan_tray_state", {{"asking", 4294967295LL}}, missing("working", "tovan_tray_state")},
        {"tovan_tray_state", {{"asking", 4294967295LL}, {"working", 0}}, read_well},
        {"tovan_voice_config", {{"lang", "en-IN"}}, missing("ready", "tovan_voice_config")},
        {"tovan_voice_config", {{"ready", "yes"}}, missing("lang", "tovan_voice_config")},
        {"tovan_notify", {{"title", "x"}, {"body", "y"}}, read_well},
        // An optional argument that is null or absent reaches the body, which checks the caller.
        {"tovan_panel_open", {{"taskId", nullptr}}, "Only the Tovan panel can ask this."},
        {"tovan_panel_open", nlohmann::json::object(), "Only the Tovan panel can ask this."},
        {"tovan_panel_open", {{"taskId", 7}}, argument_failure("taskId", "tovan_panel_open", "")},
        {"tovan_notify_decision",
         {{"taskId", "t"}, {"requestId", "r"}, {"title", "x"}},
         missing("body", "tovan_notify_decision")},
        {"tovan_shortcut_state", {{"anything", 1}}, read_well},
    };
    for (const Case& c : cases) {
        Result<PageReply> reply = call("main", studio_page, c.command, c.args);
        ASSERT_TRUE(reply.ok()) << reply.error();
        if (c.expected == read_well) {
            EXPECT_FALSE(reply->value.is_string() && reply->value.get<std::string>().starts_with("invalid args"))
                << c.command << " " << c.args.dump() << ": " << reply->value.dump();
            continue;
        }
        EXPECT_EQ(reply->kind, PageReplyKind::Rejected) << c.command << " " << c.args.dump();
        ASSERT_TRUE(reply->value.is_string());
        std::string text = reply->value.get<std::string>();
        // Mistyped values carry the JSON reader's own description after the common start.
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(text.starts_with(c.expected) && text.size() > c.expected.size())
                << c.command << " " << c.args.dump() << ": " << text;
        else
            EXPECT_EQ(text, c.expected) << c.command << " " << c.args.dump();
    }
}

TEST_F(Gateway, ArgumentFailuresComeBeforeTheCallerCheck)
{
    // A popup may not ask for a theme, but a malformed argument is what it hears about first.
    expect_reply(
        call("popup-1", studio_page, "tovan_window_theme", {{"theme", 5}}),
        rejected(argument_failure("theme", "tovan_window_theme", "invalid type: integer `5`, expected a string")));
}

TEST_F(Gateway, ABytesPayloadFailsTheFirstArgument)
{
    show_page("panel", panel_page);
    Result<PageReply> reply =
        fake->call_command("panel", panel_page, "tovan_window_theme", CommandArgs::from_bytes({1, 2, 3}), wait_limit);
    expect_reply(reply,
                 rejected(argument_failure("theme", "tovan_window_theme",
                                           "command tovan_window_theme expected a value for key theme but the IPC call "
                                           "used a bytes payload")));
}

TEST_F(Gateway, MissingThemeFromThePanelIsAnArgumentFailure)
{
    expect_reply(call("panel", panel_page, "tovan_window_theme"), rejected(missing("theme", "tovan_window_theme")));
}

// The caller checks judge the page that made the call, as the bridge saw it when the call arrived,
// whatever the window shows by the time they run: a page loaded in between neither lends its
// rights to a call it did not make nor takes them from a call the Studio's page made. They do
// not ask the window for its page either, so a task command makes no trip to the main thread.
TEST_F(Gateway, CallerChecksJudgeThePageThatCalled)
{
    const std::string other_page = "http://127.0.0.1:4317/index.html";
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* label;
        std::string own_page;
        std::string refusal;
    } cases[] = {
        {"tovan_tray_state",
         {{"asking", 1}, {"working", 2}},
         "main",
         studio_page,
         "Only the Tovan Studio page can set this."},
        {"tovan_shortcut_state", nlohmann::json::object(), "main", studio_page, "Only the Tovan Studio can read this."},
        {"tovan_shortcut_state", nlohmann::json::object(), "panel", panel_page, "Only the Tovan Studio can read this."},
        {"tovan_panel_hide", nlohmann::json::object(), "panel", panel_page, "Only the Tovan panel can ask this."},
        {"tovan_window_theme", {{"theme", "system"}}, "panel", panel_page, "Only the Tovan Studio can ask this."},
        {"tovan_notify_decision",
         {{"taskId", "t"}, {"requestId", "r"}, {"title", "x"}, {"body", "y"}},
         "main",
         studio_page,
         "Only the Tovan Studio page can post notifications."},
        {"tovan_confirm_state", nlohmann::json::object(), "main", studio_page,
         "Only the Tovan Studio page can ask for this."},
        {"tovan_voice_state", nlohmann::json::object(), "main", studio_page,
         "Only the Tovan Studio page can use the microphone."},
        {"tovan_update_state", nlohmann::json::object(), "main", studio_page,
         "Only the Tovan Studio page can ask for updates."},
        {"tovan_notify_settings", nlohmann::json::object(), "main", studio_page,
         "Only the Tovan Studio page can post notifications."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + c.label);
        // Another page of the Studio's origin, which the permission table lets through, calls
        // while the window already shows the page the command is for.
        show_page(c.label, c.own_page);
        Result<PageReply> borrowed =
            fake->call_command(c.label, other_page, c.command, CommandArgs::from_json(c.args), wait_limit);
        expect_reply(borrowed, rejected(c.refusal));
        // The page the command is for calls and the window goes on to another page.
        show_page(c.label, other_page);
        Result<PageReply> own =
            fake->call_command(c.label, c.own_page, c.command, CommandArgs::from_json(c.args), wait_limit);
        ASSERT_TRUE(own.ok()) << own.error();
        EXPECT_NE(own->value, nlohmann::json(c.refusal));
    }
    for (const char* label : {"main", "panel"}) {
        const std::vector<WindowRequestKind>& requests = fake->window(label).requests;
        EXPECT_EQ(std::count(requests.begin(), requests.end(), WindowRequestKind::Url), 0) << label;
    }
}

TEST_F(Gateway, NamesThatAreNotCommandsAreLeftToTheBridge)
{
    show_page("main", studio_page);
    CommandCall probe{"tovan_Notify",
                      CommandArgs::from_json(nullptr),
                      *app().get_window("main"),
                      CallerPage{"main", studio_page, nullptr},
                      app(),
                      CommandReply("tovan_Notify", [](Result<nlohmann::ordered_json>) {})};
    EXPECT_FALSE(dispatch_command(probe));
    EXPECT_FALSE(probe.reply.answered());
    EXPECT_EQ(probe.name, "tovan_Notify");
}

} // namespace
} // namespace tovan::testing
