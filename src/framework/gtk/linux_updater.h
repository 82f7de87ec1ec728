#pragma once

// The updater facility on Linux: the manifest and the package over HTTPS with libcurl, the
// package's minisign signature checked with OpenSSL before anything is kept, and the install by
// exchanging the installation folder (folder_install.h).
//
// The manifest: {"version", "notes", "pub_date", "platforms": {<target>: {"url", "signature"}}}
// where signature is the base64 text of a minisign signature file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/gtk/https_fetch.h"
#include "framework/updater.h"

namespace tovan {

inline constexpr std::string_view LINUX_UPDATE_TARGET = "linux-x86_64";

struct LinuxUpdaterOptions {
    std::string target = std::string(LINUX_UPDATE_TARGET);
    FetchLimits manifest_limits{std::chrono::seconds(15), std::chrono::seconds(15), std::chrono::seconds(60),
                                1024 * 1024};
    FetchLimits package_limits;
    // Trusted in place of the system's certificate store; tests only.
    std::optional<std::filesystem::path> ca_file;
    // In place of the settings' endpoints and public key; tests only (update_test_hooks.h).
    std::optional<std::string> endpoint;
    std::optional<std::string> public_key;
    // The running program; none means the file this process started from.
    std::optional<std::filesystem::path> program;
};

// Makes libcurl ready and notes the program file; call on the main thread at start.
std::shared_ptr<UpdaterFacility> make_linux_updater_facility(LinuxUpdaterOptions options = {});

} // namespace tovan
