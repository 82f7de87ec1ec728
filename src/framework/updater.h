#pragma once

// The updater facility's interfaces: find a newer release on the configured endpoints, download
// its package with progress into a file of its own (update_package.h), verify the package's
// signature, install it. The application then restarts through AppHandle::restart. An
// implementation plugs in through `UpdaterFacility`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/update_package.h"

namespace tovan {

// The settings under the "updater" key of the application's plugin settings.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    // The minisign public-key file (comment line and key line) as base64 text.
    std::string pubkey;
    // Accept a release only when its signature names the version it was signed for.
    bool require_signed_version = false;
};

// Reads {"endpoints": [...], "pubkey": "...", "requireSignedVersion": bool}; other keys are
// ignored.
Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& json);

// Failures are reported as kinds so that the application can word them for the user; the
// description is meant for log lines.
enum class UpdaterErrorKind {
    SignatureInvalid,
    SignatureNotBase64,
    SignatureNotUtf8,
    SignedVersionMismatch,
    SignedVersionMissing,
    Http,
    DownloadStatus,
    HttpProtocol,
    RollbackFailed,
    EndpointsMissing,
    Io,
    Manifest,
    VersionParse,
    UnsupportedPlatform,
    Archive,
    Install,
    Framework,
};

struct UpdaterError {
    UpdaterErrorKind kind = UpdaterErrorKind::Framework;
    std::string description;
};

// A Result whose error carries its kind.
template <typename T>
using UpdaterResult = Result<T, UpdaterError>;

// A release that a check found. The application reads the version and the notes; the facility
// uses the rest and gets the whole descriptor back for download and install.
struct UpdateRelease {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string download_url;
    std::string signature;
    std::string target;
};

// Whether `release` should be offered to a user running `running_version`.
using VersionComparator = std::function<bool(std::string_view running_version, const UpdateRelease& release)>;

struct UpdaterOptions {
    VersionComparator is_newer;
};

// Called for every received chunk with its length and the expected total length (none when
// the server did not say).
using DownloadProgress = std::function<void(size_t chunk_length, std::optional<uint64_t> total)>;

// One configured updater. Its calls block; run them off the main thread.
class Updater {
public:
    virtual ~Updater() = default;
    // A release the comparator accepted, or none.
    virtual UpdaterResult<std::optional<UpdateRelease>> check() = 0;
    // The package, its signature verified against the configured public key.
    virtual UpdaterResult<UpdatePackage> download(const UpdateRelease& release, const DownloadProgress& progress) = 0;
    // Installs the package's bytes, refusing them when they are no longer the ones verified.
    virtual UpdaterResult<std::monostate> install(const UpdateRelease& release, const UpdatePackage& package) = 0;
};

// What the application builder registers; builds an updater from the settings.
class UpdaterFacility {
public:
    virtual ~UpdaterFacility() = default;
    virtual UpdaterResult<std::unique_ptr<Updater>> build(const UpdaterSettings& settings,
                                                          std::string_view running_version,
                                                          const UpdaterOptions& options) = 0;
    // Removes what installs left beside the running installation (a package unpacked there, or
    // the version an update replaced). Only once the running version is the one an update
    // installed. Blocking; not on the main thread.
    virtual Status remove_update_leftovers() = 0;
};

} // namespace tovan
