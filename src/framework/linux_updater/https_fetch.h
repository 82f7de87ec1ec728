#pragma once

// One HTTPS GET for the updater, through the program's one HTTPS client (base/http_download.h):
// the system's certificate store (or, in tests, a given certificate authority), HTTPS only
// (redirects too), a bounded connect, a stall limit, a deadline for the whole transfer and a cap
// on the body's size. Blocking; any thread but the main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/http_download.h"
#include "framework/updater.h"

namespace tovan {

struct FetchLimits {
    std::chrono::milliseconds connect_timeout{15'000};
    // The transfer fails when no byte arrives for this long.
    std::chrono::seconds stall_timeout{30};
    // The whole transfer, connection included, ends by then.
    std::chrono::milliseconds deadline{30 * 60 * 1000};
    // A body longer than this fails the transfer before it is held.
    uint64_t max_bytes = 256ull * 1024 * 1024;
};

struct FetchOptions {
    FetchLimits limits;
    // Trusted in place of the system's store; tests only.
    std::optional<std::filesystem::path> ca_file;
};

// Called with each piece of a 2xx body and the Content-Length total (none when absent or
// invalid). Answering false ends the transfer as a failure.
using FetchSink = std::function<bool(std::span<const uint8_t> chunk, std::optional<uint64_t> total)>;

// Fetches `url`. A status outside 200-299 is the DownloadStatus kind with the text "Download
// request failed with status: <status>"; transport failures, time-outs, a body over the cap or a
// short body are the Http kind.
UpdaterResult<std::monostate> https_get(HttpDownloader& client, const std::string& url, const FetchOptions& options,
                                        const FetchSink& sink);

} // namespace tovan
