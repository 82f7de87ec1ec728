#pragma once

// The updater facility on Linux: the manifest and the package over HTTPS with the program's HTTPS
// client (libcurl), the package written to an unnamed file as it arrives with its BLAKE2b-512
// digest taken alongside, its minisign signature checked with OpenSSL before it is handed on, and
// the install by exchanging the installation folder (folder_install.h), reading the file again.
//
// The manifest: {"version", "notes", "pub_date", "platforms": {<target>: {"url", "signature"}}}
// where signature is the base64 text of a minisign signature file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/http_download.h"
#include "framework/linux_updater/https_fetch.h"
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
    // Where the package's unnamed file is made; none means TMPDIR when it names an existing folder
    // by its absolute path, else /tmp.
    std::optional<std::filesystem::path> package_folder;
    // The HTTPS client; none means the program's own (base/linux/curl_downloader.h).
    std::shared_ptr<HttpDownloader> client;
};

// Makes the HTTPS client ready and notes the program file; call on the main thread at start.
std::shared_ptr<UpdaterFacility> make_linux_updater_facility(LinuxUpdaterOptions options = {});

} // namespace tovan
