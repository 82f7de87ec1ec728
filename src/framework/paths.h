#pragma once

// The application's folders, named after its identifier, following the XDG base directories:
// data in $XDG_DATA_HOME (else ~/.local/share), logs in $XDG_STATE_HOME (else ~/.local/state),
// resources next to the executable.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan {

// Reads one environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

EnvLookup process_environment();

struct AppPaths {
    Result<std::filesystem::path> data_dir = fail("not resolved");
    Result<std::filesystem::path> log_dir = fail("not resolved");
    Result<std::filesystem::path> resource_dir = fail("not resolved");
};

// `executable` is the running program's path (none when it cannot be had).
AppPaths resolve_app_paths(std::string_view identifier, const EnvLookup& env,
                           const std::optional<std::filesystem::path>& executable);

std::optional<std::filesystem::path> current_executable();

} // namespace tovan
