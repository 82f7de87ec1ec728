#pragma once

// Installing a release package over the running installation. An installation is a folder of
// Tovan's alone, as `cmake --install` lays it out in <prefix>/lib/tovan: the program in bin/, the
// marker INSTALL_MARKER, and INSTALLED_FILES, the list of every file the installation put there.
// An update replaces that folder whole and nothing else, so it refuses a folder that holds
// anything the list does not name. The package is unpacked into a new sibling folder, checked
// (its program must be built for this computer and must start and name the release's version),
// and the two folders are exchanged in one step; the old one is removed only afterwards.
// Whatever fails before the exchange leaves the running installation as it was; when the new
// program is not in place after it, the old folder is put back. Blocking; never on the main
// thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "framework/updater.h"

namespace tovan {

inline constexpr std::string_view INSTALL_MARKER = ".tovan-folder";
// One path per line, relative to the installation folder, for every file and link the
// installation put there (the marker included, the list itself not).
inline constexpr std::string_view INSTALLED_FILES = ".tovan-files";
inline constexpr std::string_view INSTALLED_PROGRAM = "bin/tovan";

// How long the new program may take to print its version.
inline constexpr std::chrono::milliseconds VERSION_RUN_LIMIT{10'000};

// The installation folder of a program at <folder>/bin/<name>.
Result<std::filesystem::path> installation_folder_of(const std::filesystem::path& program);

// Whether `folder` is an installation that an update may replace whole: it holds the marker and
// the list of installed files, and nothing beyond what the list names and the folders that lead
// to it. Links are looked at, never followed.
Status check_installation_folder(const std::filesystem::path& folder);

// Whether `folder` holds the program as a regular executable file of this user, in the ELF format
// of this computer: the class, byte order and machine of the program this process runs.
Status check_runnable_program(const std::filesystem::path& folder);

// Runs the folder's program with "--version" alone, in an empty environment but for PATH, and
// checks that it ends well within `limit` having printed `version` (and nothing else but white
// space around it). A program still running at the limit is killed.
Status check_program_version(const std::filesystem::path& folder, std::string_view version,
                             std::chrono::milliseconds limit = VERSION_RUN_LIMIT);

// Exchanges two folders in one step (renameat2 with RENAME_EXCHANGE).
Status exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// The steps an install takes that tests may replace to make them fail.
struct FolderInstallSteps {
    std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> exchange = exchange_folders;
    std::function<Status(const std::filesystem::path&)> check_program = check_runnable_program;
    std::function<Status(const std::filesystem::path&, std::string_view)> check_version =
        [](const std::filesystem::path& folder, std::string_view version) {
            return check_program_version(folder, version);
        };
};

// Replaces the installation in `folder` with the unpacked package of the release `version`.
// Archive kind: the package cannot be unpacked or holds an entry that would leave its folder;
// Install kind: anything else that failed while the old installation stayed (or was put back)
// in place; RollbackFailed: the old installation could not be put back.
UpdaterResult<std::monostate> install_package_folder(const std::filesystem::path& folder,
                                                     std::span<const uint8_t> package, std::string_view version,
                                                     const FolderInstallSteps& steps = {});
// The same from a downloaded package's file, read as it is unpacked. Bytes that are no longer the
// ones downloaded (and verified) are the SignatureInvalid kind, found before anything is exchanged.
UpdaterResult<std::monostate> install_package_folder(const std::filesystem::path& folder, const UpdatePackage& package,
                                                     std::string_view version, const FolderInstallSteps& steps = {});

// Removes what updates left beside the installation in `folder`: the folders an install makes
// there (the package unpacked, or the previous version after the exchange), found by the exact
// names it gives them, and only when they are folders of this user. Nothing is followed through
// a link. Call it only once the installation in `folder` is the one an update put there.
Status remove_update_leftovers(const std::filesystem::path& folder);

} // namespace tovan
