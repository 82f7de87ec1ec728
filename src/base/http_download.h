#pragma once

// HTTPS GET of one resource, its body handed over piece by piece as it arrives. Certificates are
// always verified: against the system's trust store, or against the given authority instead.
// Any thread; one call blocks its thread until the transfer ends. The speech downloads and the
// updater share one implementation (base/linux/curl_downloader.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace tovan {

struct HttpDownloadRequest {
    std::string url;
    // Trusted instead of the system's store (a test authority).
    std::optional<std::filesystem::path> certificate_authority;
    // A connection that cannot be made within this, or a body that delivers nothing for this
    // long, ends the transfer.
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds stall_timeout{30000};
    // Set: the whole transfer, connection included, ends by then however the body trickles.
    std::optional<std::chrono::milliseconds> deadline{};
    std::string user_agent = "Tovan";
    long max_redirects = 10;
};

// What the answer's head says, before any of its body.
struct HttpResponseHead {
    int status = 0;
    // The Content-Length; none when the answer has none (or none that is valid).
    std::optional<std::uint64_t> content_length;
};

// How a transfer ended.
struct HttpDownloadOutcome {
    enum class Kind {
        Complete,   // the whole body was delivered
        NoResponse, // no connection or no answer
        HttpStatus, // the server answered with `status` outside 200 to 299; no body is delivered
        Stopped,    // the body stream failed or stalled part-way
        Aborted,    // a handler asked to stop
        ClientError // the client could not be set up; `error` says why
    };
    Kind kind = Kind::Complete;
    int status = 0;
    std::string error;
};

class HttpDownloader {
public:
    // Each answers false to stop the transfer. The head handler is called once, with a status of
    // 200 to 299, before any piece of the body.
    using HeadHandler = std::function<bool(const HttpResponseHead& head)>;
    using ResponseHandler = std::function<bool(int status)>;
    using BodyHandler = std::function<bool(std::span<const std::uint8_t>)>;

    virtual ~HttpDownloader() = default;
    virtual HttpDownloadOutcome get(const HttpDownloadRequest& request, const HeadHandler& on_head,
                                    const BodyHandler& on_body) = 0;

    // The same for a caller that needs only the status.
    HttpDownloadOutcome get(const HttpDownloadRequest& request, const ResponseHandler& on_response,
                            const BodyHandler& on_body)
    {
        return get(request,
                   HeadHandler([&on_response](const HttpResponseHead& head) { return on_response(head.status); }),
                   on_body);
    }
};

} // namespace tovan
