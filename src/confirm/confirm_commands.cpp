/*
 * Implements the Studio page's three confirm commands and the on/off setting they read and change.
 * Each command body first checks its caller with guard_confirm_caller, except that the decision
 * command skips this for the panel. It then hands its work to answer_from_blocking_pool, so the
 * reply is resolved or rejected from the blocking pool rather than in the body. Turning the
 * setting on writes the marker; turning it off runs authorise_turn_off and then remove_marker.
 * Either way, set_decision_confirm_task announces the change with send_confirm_hello and then
 * reads the state back from disk.
 */
#include "confirm/confirm_commands.h"

#include <cerrno>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "confirm/confirm_exchange.h"
#include "confirm/confirm_messages.h"
#include "confirm/decision_check.h"
#include "shell/callers.h"

namespace tovan {
namespace {

// The sentence answered when the user fails the local authentication during a turn-off; a
// cancelled prompt answers CHECK_CANCELLED instead.
constexpr std::string_view STILL_ON = "The check didn't pass. It is still on.";
constexpr std::string_view MARKER_CONTENT = "on\n";

// The marker's existence is the setting, so it appears whole or not at all: a write that fails
// must not leave an empty marker that reads as on.
Status write_marker(const std::filesystem::path& folder)
{
    // A failure to make the folder is answered as it is, and no marker write is tried.
    if (Status made = make_own_folder(folder); !made) return made;
    return replace_private_file(folder / DECISION_CONFIRM_MARKER, MARKER_CONTENT);
}

// Prompts before a turn-off, when there is something to turn off and a way to check the user.
Status authorise_turn_off(const AppHandle& app, const std::filesystem::path& folder)
{
    // Already off: nothing to authorise, and remove_marker then finds no file, which it accepts.
    if (!decision_confirm_is_on(folder)) return {};
    // Only a system that could never check the user turns off unasked; a method that could not
    // be found now leads to the prompt, which then fails.
    if (Result<LocalAuthMethod> method = local_auth_method(app); method && *method == LocalAuthMethod::None) return {};
    // Prompts are serialised through the shared DecisionCheck lock; without that state the
    // turn-off is refused with the same sentence as a busy lock.
    std::shared_ptr<DecisionCheck> state = decision_check_state(app);
    if (!state) return fail(std::string(ANOTHER_CHECK_OPEN));
    // try_to_lock refuses a second prompt at once instead of queueing it behind one that may wait
    // minutes for the user.
    std::unique_lock lock(state->DECISION_CHECK_LOCK, std::try_to_lock);
    if (!lock.owns_lock()) return fail(std::string(ANOTHER_CHECK_OPEN));
    LocalAuthResult result = ask_local_authentication(app, TURN_OFF_TITLE);
    // Released as soon as the prompt is over, before the result is mapped to a sentence.
    lock.unlock();
    if (result == LocalAuthResult::Cancelled) return fail(std::string(CHECK_CANCELLED));
    if (result == LocalAuthResult::Failed) return fail(std::string(STILL_ON));
    // Any result other than Cancelled or Failed counts as passed.
    return {};
}

Status remove_marker(const std::filesystem::path& folder)
{
    std::error_code error;
    // The non-throwing overload; a marker that is already gone counts as removed, so turning off
    // twice succeeds.
    std::filesystem::remove(folder / DECISION_CONFIRM_MARKER, error);
    if (error && error != std::errc::no_such_file_or_directory) return fail(error.message());
    return {};
}

// Runs `work` in the blocking pool, which answers the call with its JSON or its sentence.
template <typename Work>
void answer_from_blocking_pool(CommandCall& call, Work work)
{
    (void)call.app.spawn_blocking([reply = call.reply, work = std::move(work)]() mutable {
        // Runs on a pool thread; the closure holds its own copy of the reply and no reference to
        // call.
        Result<nlohmann::ordered_json> answer = work();
        if (answer)
            reply.resolve(std::move(*answer));
        else
            reply.reject(answer.error());
    });
}

nlohmann::ordered_json state_json(const ConfirmState& state)
{
    // Round-trips through the text form so the reply has the same keys, in the order enabled,
    // method, platform, as write_confirm_state_json.
    return nlohmann::ordered_json::parse(write_confirm_state_json(state));
}

} // namespace

bool decision_confirm_is_on(const std::filesystem::path& app_data_folder)
{
    // Only existence decides; the content write_marker puts in the file is never read.
    return path_exists(app_data_folder / DECISION_CONFIRM_MARKER);
}

ConfirmState decision_confirm_state(const AppHandle& app, const std::filesystem::path& app_data_folder)
{
    return ConfirmState{decision_confirm_is_on(app_data_folder), reported_local_auth_method(app)};
}

std::string write_confirm_state_json(const ConfirmState& state)
{
    nlohmann::ordered_json json = {
        {"enabled", state.enabled},
        {"method", local_auth_method_name(state.method)},
        {"platform", CONFIRM_PLATFORM},
    };
    return json.dump();
}

Result<ConfirmState> set_decision_confirm_task(const AppHandle& app, const std::filesystem::path& app_data_folder,
                                               std::uint16_t port, bool enabled)
{
    // Turning on needs no prompt and rewrites the marker even when it is already on.
    if (enabled) {
        if (Status written = write_marker(app_data_folder); !written) return fail(written.error());
    } else {
        // The prompt comes before removal, so a failed or cancelled prompt leaves the marker, and
        // thus the setting, unchanged.
        if (Status allowed = authorise_turn_off(app, app_data_folder); !allowed) return fail(allowed.error());
        if (Status removed = remove_marker(app_data_folder); !removed) return fail(removed.error());
    }
    // Reached only after a successful change; the hello answers nothing, so an unreachable Studio
    // does not fail the command.
    send_confirm_hello(app, port, app_data_folder);
    // The state is read back from disk rather than taken from `enabled`.
    return decision_confirm_state(app, app_data_folder);
}

void tovan_confirm_state(CommandCall& call)
{
    Result<std::filesystem::path> folder = guard_confirm_caller(call.app, call.caller_page);
    if (!folder) {
        call.reply.reject(folder.error());
        return;
    }
    // The caller check runs on the calling thread; only the marker and method reads move to the
    // pool.
    answer_from_blocking_pool(call, [app = call.app, folder = *folder]() -> Result<nlohmann::ordered_json> {
        return state_json(decision_confirm_state(app, folder));
    });
}

void tovan_confirm_set(CommandCall& call)
{
    bool enabled = call.args.boolean("enabled");
    Result<std::filesystem::path> folder = guard_confirm_caller(call.app, call.caller_page);
    if (!folder) {
        call.reply.reject(folder.error());
        return;
    }
    // Looked up before queueing and captured by value, like the app handle, folder and flag.
    std::uint16_t port = studio_port_of(call.app);
    answer_from_blocking_pool(call,
                              [app = call.app, folder = *folder, port, enabled]() -> Result<nlohmann::ordered_json> {
                                  Result<ConfirmState> state = set_decision_confirm_task(app, folder, port, enabled);
                                  if (!state) return fail(state.error());
                                  return state_json(*state);
                              });
}

void tovan_confirm_decision(CommandCall& call)
{
    std::string payload = call.args.text("payload");
    std::string mac = call.args.text("mac");
    std::uint16_t port = studio_port_of(call.app);
    // The panel asks for a decision check without the caller guard; every other page must pass it,
    // though its folder is then unused.
    if (!caller_is_panel(call.app, call.caller_page)) {
        if (Result<std::filesystem::path> folder = guard_confirm_caller(call.app, call.caller_page); !folder) {
            call.reply.reject(folder.error());
            return;
        }
    }
    answer_from_blocking_pool(
        call,
        [app = call.app, port, payload = std::move(payload), mac = std::move(mac)]() -> Result<nlohmann::ordered_json> {
            // The check may wait for the user; a failure is answered with its sentence unchanged.
            Result<DecisionProof> checked = check_decision_challenge(app, port, payload, mac);
            if (!checked) return fail(checked.error());
            // The reply carries only proof and method, in that order.
            nlohmann::ordered_json answer = nlohmann::ordered_json::object();
            answer["proof"] = checked->proof;
            answer["method"] = checked->method;
            return answer;
        });
}

} // namespace tovan
