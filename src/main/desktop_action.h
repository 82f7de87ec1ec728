#pragma once

// Desktop actions: what a start of the program asks the shell to do besides showing itself
// ("--tovan-action=new-thread", "quick" or "decisions"). A start writes its action into a small
// file in the temporary folder; the instance that takes over reads it, once, within 30 seconds.
//
// The functions here touch only files and may run on any thread. Delivering an action to the
// windows is in launch_actions.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tovan {

enum class DesktopAction : std::uint8_t {
    NewThread = 0,
    Quick = 1,
    Decisions = 2,
};

// "new-thread", "quick" or "decisions".
std::string_view desktop_action_word(DesktopAction action);
// Exact match only: case and surrounding white space matter.
std::optional<DesktopAction> desktop_action_from_word(std::string_view word);

// "<folder>/<identifier>.<port>.action".
std::filesystem::path desktop_action_file_path(const std::filesystem::path& folder, std::string_view identifier,
                                               std::uint16_t port);

// The first argument (the program path included) that starts with "--tovan-action=" and whose
// rest, trimmed of white space, is an action word. Arguments with another rest are passed over.
std::optional<DesktopAction> find_desktop_action_argument(const std::vector<std::string>& arguments);

// Replaces the file's content with the action word alone. The word goes to a fresh file that is
// renamed over the path, so a link planted at the path in a shared folder is replaced rather
// than followed.
Status write_desktop_action(const std::filesystem::path& path, DesktopAction action);

// Reads the action and deletes the file, whatever it holds. The file counts only when it was
// changed at most 30 seconds before `now` and not after it, and holds an action word with
// optional white space around it. A link at the path is not followed: it counts as no file, as
// does a file of another user.
std::optional<DesktopAction> take_desktop_action(const std::filesystem::path& path, WallTime now);

} // namespace tovan
