#pragma once

// The Studio page's commands for decision confirming: read the setting, turn it on or off, and
// have a decision challenge checked. The setting is the marker file "decision-confirm-on" in
// the application data folder: present means on. Turning it off needs the local authentication
// whenever the desktop offers a method; every change is announced to the Studio with a hello.
//
// The bodies run as tasks; their work, which may wait minutes for the user, runs in the
// blocking pool, which answers the page.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "framework/app_handle.h"
#include "framework/command.h"
#include "platform/local_auth.h"

namespace tovan {

inline constexpr std::string_view DECISION_CONFIRM_MARKER = "decision-confirm-on";

struct ConfirmState {
    bool enabled = false;
    LocalAuthMethod method = LocalAuthMethod::None;
};

// Whether the marker exists in the folder (links followed; an entry of any kind counts).
bool decision_confirm_is_on(const std::filesystem::path& app_data_folder);

ConfirmState decision_confirm_state(const AppHandle& app, const std::filesystem::path& app_data_folder);

// {"enabled":<bool>,"method":"<name>","platform":"macos"}.
std::string write_confirm_state_json(const ConfirmState& state);

// Writes or removes the marker (turning off prompts first), then sends a hello and answers the
// state; a turn-off that did not pass, or a file-system failure, answers its sentence and sends
// nothing. Blocking.
Result<ConfirmState> set_decision_confirm_task(const AppHandle& app, const std::filesystem::path& app_data_folder,
                                               std::uint16_t port, bool enabled);

// Command bodies.
void tovan_confirm_state(CommandCall& call);
void tovan_confirm_set(CommandCall& call);
void tovan_confirm_decision(CommandCall& call);
inline constexpr ArgSpec CONFIRM_SET_ARGS[] = {{"enabled", ArgType::Boolean}};
inline constexpr ArgSpec CONFIRM_DECISION_ARGS[] = {{"payload", ArgType::Text}, {"mac", ArgType::Text}};

} // namespace tovan
