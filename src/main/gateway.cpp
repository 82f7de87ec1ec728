/*
 * Maps page command names to their table entries and runs their bodies. dispatch_command finds the
 * entry by binary search over the name-sorted table, then runs it inline for MainThread entries or
 * moves the call into a runtime task for the others. Wherever it runs, run_body reads the
 * arguments first and rejects with the reader's error or the not-available text; only then does
 * the body get the call. The static_assert keeps the table in the order the search depends on.
 */
#include "main/gateway.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "confirm/confirm_commands.h"
#include "dock/tray.h"
#include "main/folder_picker.h"
#include "notify/notify_commands.h"
#include "toast/decision_toasts.h"
#include "update/update.h"
#include "speech_output/speech_output.h"
#include "voice/voice_commands.h"
#include "speech_downloads/speech_downloads.h"
#include "panel/panel_window.h"
#include "shortcuts/panel_shortcut.h"
#include "window_style/window_theme.h"

namespace tovan {
namespace {

using enum ArgType;
using enum RunsOn;

// Shared empty argument list for every command that reads no arguments.
constexpr std::span<const ArgSpec> none{};

constexpr ArgSpec PANEL_OPEN_ARGS[] = {{"taskId", OptionalText}};
constexpr ArgSpec SHORTCUT_SET_ARGS[] = {{"shortcut", Text}};
// The two counts are read in this order, "asking" before "working".
constexpr ArgSpec TRAY_STATE_ARGS[] = {{"asking", Count}, {"working", Count}};

// Bodies of features that are not part of this build are null.
constexpr std::array<CommandEntry, 30> COMMANDS = {{
    {"tovan_confirm_decision", Task, CONFIRM_DECISION_ARGS, tovan_confirm_decision},
    {"tovan_confirm_set", Task, CONFIRM_SET_ARGS, tovan_confirm_set},
    {"tovan_confirm_state", Task, none, tovan_confirm_state},
    {"tovan_notify", Task, NOTIFY_ARGS, tovan_notify},
    {"tovan_notify_decision", Task, NOTIFY_DECISION_ARGS, tovan_notify_decision},
    {"tovan_notify_enable", Task, none, tovan_notify_enable},
    {"tovan_notify_settings", MainThread, none, tovan_notify_settings},
    {"tovan_notify_state", Task, none, tovan_notify_state},
    {"tovan_panel_hide", Task, none, tovan_panel_hide},
    {"tovan_panel_open", Task, PANEL_OPEN_ARGS, tovan_panel_open},
    {"tovan_pick_folder", BlockingTask, PICK_FOLDER_ARGS, tovan_pick_folder},
    {"tovan_shortcut_set", BlockingTask, SHORTCUT_SET_ARGS, tovan_shortcut_set},
    {"tovan_shortcut_state", Task, none, tovan_shortcut_state},
    {"tovan_tray_state", Task, TRAY_STATE_ARGS, tovan_tray_state},
    {"tovan_update_check", MainThread, none, tovan_update_check},
    {"tovan_update_download", MainThread, none, tovan_update_download},
    {"tovan_update_install", MainThread, none, tovan_update_install},
    {"tovan_update_later", MainThread, none, tovan_update_later},
    {"tovan_update_state", MainThread, none, tovan_update_state},
    {"tovan_voice_cancel", MainThread, none, tovan_voice_cancel},
    {"tovan_voice_config", MainThread, VOICE_CONFIG_ARGS, tovan_voice_config},
    {"tovan_voice_model_get", MainThread, none, tovan_voice_model_get},
    {"tovan_voice_quiet", MainThread, none, tovan_voice_quiet},
    {"tovan_voice_settings", MainThread, VOICE_SETTINGS_ARGS, tovan_voice_settings},
    {"tovan_voice_speak", MainThread, VOICE_SPEAK_ARGS, tovan_voice_speak},
    {"tovan_voice_start", MainThread, VOICE_START_ARGS, tovan_voice_start},
    {"tovan_voice_state", Task, VOICE_STATE_ARGS, tovan_voice_state},
    {"tovan_voice_stop", MainThread, VOICE_STOP_ARGS, tovan_voice_stop},
    {"tovan_voice_tts_get", MainThread, none, tovan_voice_tts_get},
    {"tovan_window_theme", Task, WINDOW_THEME_ARGS, tovan_window_theme},
}};

// find_command's lower_bound needs this order, so an entry added out of place fails the build.
// string_view compares bytes, so a name sorts before any longer name it prefixes: "tovan_notify"
// comes before "tovan_notify_decision".
static_assert(std::is_sorted(COMMANDS.begin(), COMMANDS.end(),
                             [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; }));

// Runs on the thread dispatch_command chose, so the argument reading happens on the body's thread
// too.
void run_body(const CommandEntry& entry, CommandCall& call)
{
    // A failed read rejects with the reader's text and stops here, before the null-body check. A
    // malformed call to a missing feature therefore gets the argument error, not the not-available
    // text.
    if (Status read = call.args.read(entry.name, entry.arguments); !read) {
        call.reply.reject(read.error());
        return;
    }
    // Reached only with well-formed arguments.
    if (entry.body == nullptr) {
        call.reply.reject(not_available_text(entry.name));
        return;
    }
    entry.body(call);
}

} // namespace

std::span<const CommandEntry> command_table() { return COMMANDS; }

const CommandEntry* find_command(std::string_view name)
{
    // Finds the first entry not less than `name`. For "tovan_voice" that is "tovan_voice_cancel",
    // which the equality test on the next statement turns away.
    auto found =
        std::lower_bound(COMMANDS.begin(), COMMANDS.end(), name,
                         [](const CommandEntry& entry, std::string_view wanted) { return entry.name < wanted; });
    // Only an exact byte match counts; past-the-end or a different name gives null.
    return found != COMMANDS.end() && found->name == name ? &*found : nullptr;
}

std::string not_available_text(std::string_view name)
{
    return "The command " + std::string(name) + " is not available in this build of Tovan.";
}

bool dispatch_command(CommandCall& call)
{
    const CommandEntry* entry = find_command(call.name);
    if (entry == nullptr) return false;
    // The body answers before this returns, so the bridge gets true after a completed call.
    if (entry->runs_on == MainThread) {
        run_body(*entry, call);
        return true;
    }
    // The task owns the call from here on; nothing of it is examined on the main thread. A task
    // the runtime cannot start drops the call, whose reply then rejects the page's promise.
    AppHandle app = call.app;
    // `app` is copied out beforehand because this move leaves `call` unusable. `entry` points into
    // the static table, so it stays valid inside the task. The lambda is mutable because run_body
    // takes the call by non-const reference.
    auto work = [entry, call = std::move(call)]() mutable { run_body(*entry, call); };
    // Only BlockingTask entries go to the blocking pool; Task entries use the ordinary spawn.
    if (entry->runs_on == BlockingTask)
        (void)app.spawn_blocking(std::move(work));
    else
        (void)app.spawn(std::move(work));
    // True even when the task could not start: the name was a command.
    return true;
}

} // namespace tovan
