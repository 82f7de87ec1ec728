#pragma once

// Unpacking a release package (a gzip-compressed tar archive) into an empty folder, refusing
// every entry that could reach outside it: absolute names, ".." components, links whose target
// is absolute or holds "..", hard links, devices and pipes. Only folders, regular files and such
// links are made; permission bits keep at most rwxr-xr-x. Blocking.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "base/result.h"

namespace tovan {

struct UnpackLimits {
    // All files together, once unpacked.
    uint64_t max_total_bytes = 2ull * 1024 * 1024 * 1024;
    uint64_t max_entries = 100'000;
};

// Hands over the package's next bytes: fills the front of `into` and answers how many it put
// there, 0 at the end of the package.
using PackageSource = std::function<Result<std::size_t>(std::span<uint8_t> into)>;

// `folder` must exist and be empty. On failure it may hold part of the package; the caller
// removes it. The package is read as far as its archive's end.
Status unpack_package(const PackageSource& package, const std::filesystem::path& folder,
                      const UnpackLimits& limits = {});
Status unpack_package(std::span<const uint8_t> package, const std::filesystem::path& folder,
                      const UnpackLimits& limits = {});

} // namespace tovan
