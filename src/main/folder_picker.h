#pragma once

// The folder picker command: the desktop's folder chooser, answered with the chosen folder's
// path (ending in "/"), or null when the user cancels.

#include <memory>

#include "framework/app_handle.h"
#include "framework/command.h"

namespace tovan {

class FolderPicker;

// Gives the command the desktop's folder chooser; the first one given stays. Without one the
// command answers that the desktop has no folder chooser.
void setup_folder_picker(const AppHandle& app, std::shared_ptr<FolderPicker> picker);

// Command body (arguments initialFolder and workspace, both read and not used: the chooser
// opens where the desktop puts it). Any page that the permission table lets through may call
// it. It waits, off the main thread, for as long as the chooser is open; the chooser itself is
// shown on the main thread through the chooser given at setup.
void tovan_pick_folder(CommandCall& call);
inline constexpr ArgSpec PICK_FOLDER_ARGS[] = {{"initialFolder", ArgType::OptionalText},
                                               {"workspace", ArgType::OptionalText}};

} // namespace tovan
