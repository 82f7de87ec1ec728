#pragma once

// Installing a release package over the running installation. An installation is a folder of
// its own, as `cmake --install` lays it out: the program in bin/, resources in share/ (and lib/
// or libexec/), and the marker file INSTALL_MARKER at its top. The package is unpacked into a
// new sibling folder, checked, and the two folders are exchanged in one step; the old one is
// removed only afterwards. Whatever fails before the exchange leaves the running installation
// as it was; when the new program is not in place after it, the old folder is put back.
// Blocking; never on the main thread.

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "framework/updater.h"

namespace tovan {

inline constexpr std::string_view INSTALL_MARKER = ".tovan-folder";
inline constexpr std::string_view INSTALLED_PROGRAM = "bin/tovan";

// The installation folder of a program at <folder>/bin/<name>.
Result<std::filesystem::path> installation_folder_of(const std::filesystem::path& program);

// Whether `folder` is an installation that an update may replace whole: it holds the marker and
// nothing at its top beyond bin, share, lib and libexec.
Status check_installation_folder(const std::filesystem::path& folder);

// Whether `folder` holds the program as a regular executable ELF file of this user.
Status check_runnable_program(const std::filesystem::path& folder);

// Exchanges two folders in one step (renameat2 with RENAME_EXCHANGE).
Status exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// The steps an install takes that tests may replace to make them fail.
struct FolderInstallSteps {
    std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> exchange = exchange_folders;
    std::function<Status(const std::filesystem::path&)> check_program = check_runnable_program;
};

// Replaces the installation in `folder` with the unpacked package. Archive kind: the package
// cannot be unpacked or holds an entry that would leave its folder; Install kind: anything else
// that failed while the old installation stayed (or was put back) in place; RollbackFailed: the
// old installation could not be put back.
UpdaterResult<std::monostate> install_package_folder(const std::filesystem::path& folder,
                                                     std::span<const uint8_t> package,
                                                     const FolderInstallSteps& steps = {});
// The same from a downloaded package's file, read as it is unpacked. Bytes that are no longer the
// ones downloaded (and verified) are the SignatureInvalid kind, found before anything is exchanged.
UpdaterResult<std::monostate> install_package_folder(const std::filesystem::path& folder,
                                                     const UpdatePackage& package,
                                                     const FolderInstallSteps& steps = {});

} // namespace tovan
