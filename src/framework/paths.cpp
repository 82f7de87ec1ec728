/*
 * Resolves the application's data, log and resource folders through an environment lookup passed
 * in, so tests can supply their own variables in place of the process's. The data and log folders
 * are an XDG base folder, or its fallback under HOME, joined with the identifier. The resource
 * folder is the executable's parent. Each folder is its own Result, so one that cannot be resolved
 * does not stop the others.
 */
#include "framework/paths.h"

#include <cstdlib>
#include <system_error>

namespace tovan {

namespace {

// An identifier becomes one folder name, so it must be one path component.
Status check_identifier(std::string_view identifier)
{
    // Rejects names that would escape or split the base folder, such as "..", "a/b" or an embedded
    // NUL; "com.example.app" passes.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string_view::npos || identifier.find('\0') != std::string_view::npos)
        return fail("The application identifier \"" + std::string(identifier) + "\" cannot name a folder.");
    return {};
}

// An XDG variable counts only when it holds an absolute path; otherwise the folder under the
// home folder is used.
Result<std::filesystem::path> xdg_base(const EnvLookup& env, const char* variable, const char* home_relative)
{
    if (std::optional<std::string> value = env(variable)) {
        std::filesystem::path path(*value);
        // A relative value such as "data" is ignored, as the XDG base directory specification
        // asks, and the HOME fallback is used instead.
        if (path.is_absolute()) return path;
    }
    std::optional<std::string> home = env("HOME");
    if (!home || !std::filesystem::path(*home).is_absolute())
        return fail(std::string("The home folder is unknown: HOME is not an absolute path, and ") + variable +
                    " is not set to one.");
    // E.g. with XDG_DATA_HOME unset and HOME=/home/u, the data folder becomes
    // /home/u/.local/share/<identifier>.
    return std::filesystem::path(*home) / home_relative;
}

Result<std::filesystem::path> app_folder(std::string_view identifier, const EnvLookup& env, const char* variable,
                                         const char* home_relative)
{
    if (Status valid = check_identifier(identifier); !valid) return fail(valid.error());
    Result<std::filesystem::path> base = xdg_base(env, variable, home_relative);
    if (!base) return base;
    return *base / std::string(identifier);
}

} // namespace

EnvLookup process_environment()
{
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // Only an unset variable gives none. An empty value comes back as an empty string, which
        // xdg_base then rejects as not absolute.
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

AppPaths resolve_app_paths(std::string_view identifier, const EnvLookup& env,
                           const std::optional<std::filesystem::path>& executable)
{
    AppPaths paths;
    paths.data_dir = app_folder(identifier, env, "XDG_DATA_HOME", ".local/share");
    paths.log_dir = app_folder(identifier, env, "XDG_STATE_HOME", ".local/state");
    if (executable && executable->has_parent_path())
        paths.resource_dir = executable->parent_path();
    else
        paths.resource_dir = fail("The program's own folder is unknown.");
    return paths;
}

std::optional<std::filesystem::path> current_executable()
{
    std::error_code error;
    // /proc/self/exe links to the running program's file; when it cannot be read the result is
    // none.
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return path;
}

} // namespace tovan
