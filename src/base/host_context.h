#pragma once

// What the Studio searches read from the running process: environment variables and the
// current working folder. The searches take a HostContext so that tests can give fixed answers
// instead of changing the process. Safe to use from any thread as long as nobody changes the
// process environment at the same time.

#include "base/result.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tovan {

struct HostContext {
    // The variable's value, or nullopt when it is unset.
    std::function<std::optional<std::string>(const std::string& name)> variable;
    // The current working folder, or the system's error text when it cannot be determined.
    std::function<Result<std::filesystem::path>()> working_folder;

    // Asks the process at the time of each question.
    static HostContext current();
    // Answers from the given values; a variable that is not in the map is unset, and without a
    // working folder the folder reads as deleted.
    static HostContext fixed(std::map<std::string, std::string> variables,
                             std::optional<std::filesystem::path> working_folder);

    // The variable's value when it is set and not empty.
    std::optional<std::string> non_empty(const std::string& name) const;
};

// The folder for temporary files: TMPDIR when it names an existing folder by its absolute path;
// otherwise, as when it is unset or empty, "/tmp". A relative TMPDIR would put the files wherever
// the program was started from.
std::filesystem::path temporary_files_folder(const HostContext& host);

} // namespace tovan
