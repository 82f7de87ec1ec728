// HTTPS downloads with libcurl: certificates checked against the system's trust store (or a
// given authority), redirects followed, and a transfer that delivers nothing for the stall time
// ends rather than waiting for ever.

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "platform/linux/linux_platform.h"

namespace tovan {
namespace {

// Large pieces keep the hashing and the writing off the transfer's critical path.
constexpr long RECEIVE_BUFFER = 512 * 1024;

// Shared between `get` and the write callback through CURLOPT_WRITEDATA. The handler pointers
// refer to `get`'s arguments, which outlive `curl_easy_perform`. `responded` is set only once a
// 2xx status was accepted. `status` stays 0 until libcurl reports one.
struct Transfer {
    const HttpDownloader::ResponseHandler* on_response;
    const HttpDownloader::BodyHandler* on_body;
    CURL* handle;
    bool responded = false;
    bool refused_status = false;
    bool stopped_by_handler = false;
    long status = 0;
};

// Decides on the status once, on the first piece of body, or after `perform` when the body was
// empty. A status outside 200–299, such as 404, is refused without asking the handler. A false
// return makes `on_data` return 0, which libcurl treats as a write error and uses to end the
// transfer.
bool answer_response(Transfer& transfer)
{
    if (transfer.responded) return true;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (transfer.status < 200 || transfer.status > 299) {
        transfer.refused_status = true;
        return false;
    }
    transfer.responded = true;
    if (!(*transfer.on_response)(static_cast<int>(transfer.status))) {
        transfer.stopped_by_handler = true;
        return false;
    }
    return true;
}

// libcurl's write callback. Any return other than `bytes` aborts the transfer, so both a refused
// status and a handler that says stop end it here.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    if (!answer_response(transfer)) return 0;
    if (!(*transfer.on_body)({reinterpret_cast<const std::uint8_t*>(data), bytes})) {
        transfer.stopped_by_handler = true;
        return 0;
    }
    return bytes;
}

class CurlDownloader final : public HttpDownloader {
public:
    HttpDownloadOutcome get(const HttpDownloadRequest& request, const ResponseHandler& on_response,
                            const BodyHandler& on_body) override
    {
        using Kind = HttpDownloadOutcome::Kind;
        // `curl_global_init` must run once per process and is not thread-safe, hence `call_once`.
        // A failure is kept and reported again on every later call.
        static std::once_flag initialised;
        static CURLcode global = CURLE_OK;
        std::call_once(initialised, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
        if (global != CURLE_OK) return {Kind::ClientError, 0, curl_easy_strerror(global)};
        CURL* handle = curl_easy_init();
        if (!handle) return {Kind::ClientError, 0, "The download client could not be made."};

        Transfer transfer{&on_response, &on_body, handle};
        // Rounds the stall time up to whole seconds, with at least 1. For example, 1500 ms gives
        // (1500+999)/1000 = 2 s, and 0 ms gives 1 s.
        long stall_seconds = std::max<long>(1, static_cast<long>((request.stall_timeout.count() + 999) / 1000));
        curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
        // HTTPS only, for redirects too, so a redirect cannot lead to plain HTTP.
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (request.certificate_authority)
            curl_easy_setopt(handle, CURLOPT_CAINFO, request.certificate_authority->c_str());
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
        // Fewer than 1 byte per second for `stall_seconds` in a row ends the transfer.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds);
        // Keeps libcurl from using signals for its timeouts, which matters when `get` runs off the
        // main thread.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "Tovan");
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_data);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
        CURLcode result = curl_easy_perform(handle);
        // A 2xx with an empty body never reaches `on_data`, so the status is checked and the
        // handler is asked here. A refusal from the handler still ends as Aborted.
        if (result == CURLE_OK && !transfer.responded) (void)answer_response(transfer); // an empty body
        // When no body arrived, for example after a failed connection, the status is read for the
        // outcome; it may stay 0.
        if (!transfer.status) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.status);
        curl_easy_cleanup(handle);

        int status = static_cast<int>(transfer.status);
        // Checked before `result`, because a refused status and a handler's stop both surface from
        // `perform` as the same write error.
        if (transfer.refused_status) return {Kind::HttpStatus, status, {}};
        if (transfer.stopped_by_handler) return {Kind::Aborted, status, {}};
        if (result == CURLE_OK) return {Kind::Complete, status, {}};
        if (!transfer.responded) return {Kind::NoResponse, status, curl_easy_strerror(result)};
        return {Kind::Stopped, status, curl_easy_strerror(result)};
    }
};

} // namespace

// Each call makes a new downloader; the only state they share is the one-time global
// initialisation.
std::shared_ptr<HttpDownloader> make_curl_downloader()
{
    return std::make_shared<CurlDownloader>();
}

} // namespace tovan
