/*
 * Builds HostContext values that answer two questions, the value of an environment variable and
 * the working folder, either from the running process or from a fixed map and path. non_empty and
 * temporary_files_folder ask through the context only, so they behave the same with either source.
 */
#include "base/host_context.h"

#include "base/fd.h"
#include "base/file.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tovan {

HostContext HostContext::current()
{
    return HostContext{
        [](const std::string& name) -> std::optional<std::string> {
            // Each call reads the environment at that moment and copies the value out.
            const char* value = std::getenv(name.c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        []() -> Result<std::filesystem::path> {
            std::error_code error;
            auto folder = std::filesystem::current_path(error);
            if (error) return fail(os_error_text(error.value()));
            return folder;
        },
    };
}

HostContext HostContext::fixed(std::map<std::string, std::string> variables,
                               std::optional<std::filesystem::path> working_folder)
{
    // The map and folder are moved into the lambdas, so the context owns them. A missing folder
    // fails with the system's text for ENOENT.
    return HostContext{
        [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
            auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        },
        [working_folder = std::move(working_folder)]() -> Result<std::filesystem::path> {
            if (!working_folder) return fail(os_error_text(ENOENT));
            return *working_folder;
        },
    };
}

std::optional<std::string> HostContext::non_empty(const std::string& name) const
{
    auto value = variable(name);
    // A variable set to "" counts as unset.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::filesystem::path temporary_files_folder(const HostContext& host)
{
    // TMPDIR is used only if it is absolute and names an existing folder. For example, "cache" or
    // a missing path falls back to "/tmp".
    if (std::optional<std::string> folder = host.non_empty("TMPDIR"); folder && path_is_absolute_folder(*folder))
        return *folder;
    return "/tmp";
}

} // namespace tovan
