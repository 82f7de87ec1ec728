/*
 * Turns one updater GET into a request for the given HttpDownloader and maps what comes back to
 * updater errors. The head handler and the body handler share the announced total, the count of
 * bytes received and two flags; once the client returns, a non-2xx status is reported first, then
 * those flags, and only then the outcome's kind, so a transfer stopped by the cap or by the sink
 * is reported with that reason. A transfer the client calls complete must still match any
 * announced Content-Length.
 */
#include "framework/linux_updater/https_fetch.h"

namespace tovan {

namespace {

// Every failure here takes the Http kind except a status outside 200-299.
UpdaterError http_error(std::string description)
{
    return UpdaterError{UpdaterErrorKind::Http, std::move(description)};
}

} // namespace

UpdaterResult<std::monostate> https_get(HttpDownloader& client, const std::string& url, const FetchOptions& options,
                                        const FetchSink& sink)
{
    HttpDownloadRequest request;
    request.url = url;
    request.certificate_authority = options.ca_file;
    request.connect_timeout = options.limits.connect_timeout;
    request.stall_timeout = options.limits.stall_timeout;
    request.deadline = options.limits.deadline;
    request.user_agent = "Tovan-updater";
    request.max_redirects = 5;

    // The cap bounds both the announced length and the bytes actually counted, so a body with no
    // Content-Length, or one longer than it says, is still stopped at the cap.
    const uint64_t cap = options.limits.max_bytes;
    std::optional<uint64_t> total;
    uint64_t received = 0;
    bool too_large = false;
    bool refused_by_sink = false;
    // Answering false from the head refuses the body, so an announced size over the cap never
    // reaches the sink.
    HttpDownloadOutcome outcome = client.get(request, HttpDownloader::HeadHandler([&](const HttpResponseHead& head) {
                                                 total = head.content_length;
                                                 // A body announced over the cap is refused before any of it arrives.
                                                 too_large = total && *total > cap;
                                                 return !too_large;
                                             }),
                                             [&](std::span<const uint8_t> piece) {
                                                 // Checked before counting, so received never passes
                                                 // the cap: with a cap of 100, 90 bytes received and
                                                 // a 20-byte piece, the piece is refused and never
                                                 // passed to the sink.
                                                 if (received + piece.size() > cap) {
                                                     too_large = true;
                                                     return false;
                                                 }
                                                 received += piece.size();
                                                 // The sink's false stops the client; the flag keeps
                                                 // the reason, which the outcome alone would not
                                                 // carry.
                                                 if (!sink(piece, total)) {
                                                     refused_by_sink = true;
                                                     return false;
                                                 }
                                                 return true;
                                             });

    using Kind = HttpDownloadOutcome::Kind;
    // Checked before the flags, so a non-2xx status is always its own DownloadStatus kind.
    if (outcome.kind == Kind::HttpStatus)
        return UpdaterError{UpdaterErrorKind::DownloadStatus,
                            "Download request failed with status: " + std::to_string(outcome.status)};
    // A handler's false ends the transfer in the client, so these flags must be looked at before
    // the outcome's kind.
    if (too_large) return http_error("The download is larger than " + std::to_string(cap) + " bytes.");
    if (refused_by_sink) return http_error("The download was refused while it arrived.");
    switch (outcome.kind) {
    case Kind::Complete:
        break;
    case Kind::ClientError:
        return http_error("The HTTP client could not be made: " + outcome.error);
    case Kind::Aborted:
        // Neither handler stopped it: the client gave up waiting for the transfer.
        return http_error("The download stopped answering.");
    case Kind::NoResponse:
    case Kind::Stopped:
    // HttpStatus is answered above; it is listed so that the switch names every kind.
    case Kind::HttpStatus:
        return http_error("The download failed: " + outcome.error + ".");
    }
    // The client checks the body against its Content-Length; a cut body never counts as whole.
    if (total && received != *total)
        return http_error("The download ended after " + std::to_string(received) + " of " + std::to_string(*total) +
                          " bytes.");
    return std::monostate{};
}

} // namespace tovan
