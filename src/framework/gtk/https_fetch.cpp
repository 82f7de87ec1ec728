/*
 * Downloads one HTTPS resource with libcurl, passing each chunk of a 2xx response body to the
 * caller's sink and turning the outcome into an updater error or success. https_get configures an
 * easy handle and a Transfer record on its stack, which the receive callback reads and marks.
 * After the transfer it checks the HTTP status, then the size flag, then the sink's refusal, then
 * curl's own result code. Global curl setup runs at most once per process.
 */
#include "framework/gtk/https_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tovan {

namespace {

// State shared by https_get and receive through CURLOPT_WRITEDATA; it lives on https_get's stack
// for the whole curl_easy_perform call.
struct Transfer {
    CURL* curl = nullptr;
    const FetchSink* sink = nullptr;
    uint64_t max_bytes = 0;
    uint64_t received = 0;
    bool too_large = false;
    bool refused_by_sink = false;
};

long response_status(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Gives nullopt when curl reports no known length (-1), such as for a chunked response.
std::optional<uint64_t> content_length(CURL* curl) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    return static_cast<uint64_t>(length);
}

size_t receive(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    long status = response_status(transfer->curl);
    // Redirect bodies land here too, so with redirects followed only the final 2xx body reaches
    // the sink.
    if (status < 200 || status > 299) {
        // An error page is read to its end but never handed on.
        return length;
    }
    // Only bytes handed on are counted. With a max of 1000, 900 already received and a 200-byte
    // chunk, 1100 > 1000 stops the transfer.
    if (transfer->received + length > transfer->max_bytes) {
        transfer->too_large = true;
        // Returning less than the given length makes curl abort the transfer with a write error.
        return 0;
    }
    transfer->received += length;
    std::span<const uint8_t> chunk(reinterpret_cast<const uint8_t*>(data), length);
    if (!(*transfer->sink)(chunk, content_length(transfer->curl))) {
        transfer->refused_by_sink = true;
        return 0;
    }
    return length;
}

struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

UpdaterError http_error(std::string description) {
    return UpdaterError{UpdaterErrorKind::Http, std::move(description)};
}

} // namespace

void init_https_client() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

UpdaterResult<std::monostate> https_get(const std::string& url, const FetchOptions& options, const FetchSink& sink) {
    init_https_client();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl)
        return http_error("The HTTP client could not be made.");
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.sink = &sink;
    transfer.max_bytes = options.limits.max_bytes;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Both the first request and every redirect are limited to https.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file)
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limits.deadline.count()));
    // The transfer aborts if it stays under 1 byte per second for the stall timeout.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.limits.stall_timeout.count()));
    // This rejects a declared length that is too large before the body arrives. The count in
    // receive covers responses that declare no length.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.limits.max_bytes));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Tovan-updater");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(c);
    long status = response_status(c);
    // Status 0 means no response arrived, so the result code decides the error.
    if (status != 0 && (status < 200 || status > 299))
        return UpdaterError{UpdaterErrorKind::DownloadStatus,
                            "Download request failed with status: " + std::to_string(status)};
    // The flags are checked before the result code because each of them ends the transfer with the
    // same write error.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return http_error("The download is larger than " + std::to_string(options.limits.max_bytes) + " bytes.");
    if (transfer.refused_by_sink)
        return http_error("The download was refused while it arrived.");
    if (code != CURLE_OK)
        return http_error(std::string("The download failed: ") + curl_easy_strerror(code) + ".");
    return std::monostate{};
}

} // namespace tovan
