#pragma once

// Unpacking a release package (a gzip-compressed tar archive) into an empty folder, refusing
// every entry that could reach outside it: absolute names, ".." components, links whose target
// is absolute or holds "..", hard links, devices and pipes. Only folders, regular files and such
// links are made; permission bits keep at most rwxr-xr-x. Blocking.

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.h"

namespace tovan {

struct UnpackLimits {
    // All files together, once unpacked.
    uint64_t max_total_bytes = 2ull * 1024 * 1024 * 1024;
    uint64_t max_entries = 100'000;
};

// `folder` must exist and be empty. On failure it may hold part of the package; the caller
// removes it.
Status unpack_package(std::span<const uint8_t> package, const std::filesystem::path& folder,
                      const UnpackLimits& limits = {});

} // namespace tovan
