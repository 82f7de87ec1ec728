// HTTPS downloads with libcurl: certificates checked against the system's trust store (or a
// given authority), redirects followed, and a transfer that delivers nothing for the stall time
// ends rather than waiting for ever.
//
// The transfer runs on a thread of its own and hands the body over through a short queue of
// reused buffers, so that receiving and decrypting overlap with what the caller does with each
// piece (hashing and writing it). The handlers are called on the caller's thread.

#include "base/linux/curl_downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/thread.h"

namespace tovan {
namespace {

// curl hands over at most this much at a time.
constexpr long RECEIVE_BUFFER = 512 * 1024;
// The caller gets the body in pieces of this size (the last one shorter).
constexpr std::size_t PIECE_SIZE = 512 * 1024;
// Pieces received but not yet taken; with the buffers in use this bounds the memory at a few MB.
constexpr std::size_t QUEUED_PIECES = 8;
// A piece that has not filled for this long is handed over as it is, so that a slow or paused
// body still reaches the caller (and its progress) as it arrives.
constexpr auto PARTIAL_PIECE_AFTER = std::chrono::milliseconds(200);

using Piece = std::vector<std::uint8_t>;

// What the transfer thread and the caller share.
struct Handover {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> pieces;
    std::vector<Piece> spare;
    bool responded = false;      // a status of 200 to 299 arrived
    bool refused_status = false; // another status arrived
    bool stopped = false;        // the caller stopped the transfer
    bool finished = false;       // the transfer thread is done
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::uint64_t received = 0; // bytes curl delivered so far, handed over or not
    CURLcode result = CURLE_OK;
    std::chrono::milliseconds wait_limit{0};
};

struct Transfer {
    CURL* handle;
    Handover* handover;
    // The piece being filled, outside the lock: curl hands over a TLS record at a time, and one
    // hand-over per record would cost more than the work it moves.
    Piece filling;
    std::chrono::steady_clock::time_point handed_over_at = std::chrono::steady_clock::now();
};

std::optional<std::uint64_t> content_length_of(CURL* handle)
{
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

// Moves the filled piece to the queue and takes a spare buffer; the lock is held.
void queue_filling(Transfer& transfer, Handover& handover)
{
    handover.pieces.push_back(std::move(transfer.filling));
    transfer.filling.clear();
    if (!handover.spare.empty()) {
        transfer.filling = std::move(handover.spare.back());
        handover.spare.pop_back();
        transfer.filling.clear();
    }
    transfer.handed_over_at = std::chrono::steady_clock::now();
    handover.changed.notify_all();
}

// Queues the filled piece, waiting while the queue is full; false when the caller stopped.
bool hand_over(Transfer& transfer)
{
    Handover& handover = *transfer.handover;
    std::unique_lock lock(handover.mutex);
    // The caller taking nothing for the wait limit counts as a stopped transfer.
    bool room = handover.changed.wait_for(lock, handover.wait_limit,
                                          [&] { return handover.stopped || handover.pieces.size() < QUEUED_PIECES; });
    if (!room || handover.stopped) return false;
    queue_filling(transfer, handover);
    return true;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    Handover& handover = *transfer.handover;
    std::size_t bytes = size * count;
    {
        std::lock_guard lock(handover.mutex);
        if (handover.stopped) return 0;
        handover.received += bytes;
        if (!handover.responded) {
            curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &handover.status);
            if (handover.status < 200 || handover.status > 299) {
                handover.refused_status = true;
                return 0;
            }
            handover.content_length = content_length_of(transfer.handle);
            handover.responded = true;
            handover.changed.notify_all();
        }
    }
    if (transfer.filling.capacity() < PIECE_SIZE) transfer.filling.reserve(PIECE_SIZE);
    const auto* bytes_in = reinterpret_cast<const std::uint8_t*>(data);
    transfer.filling.insert(transfer.filling.end(), bytes_in, bytes_in + bytes);
    if (transfer.filling.size() >= PIECE_SIZE && !hand_over(transfer)) return 0;
    return bytes;
}

// Called by curl while the transfer runs, also while nothing arrives: ends a transfer the caller
// stopped, and hands over a piece that has waited long enough, when the queue has room.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    Handover& handover = *transfer.handover;
    bool waited =
        !transfer.filling.empty() && std::chrono::steady_clock::now() - transfer.handed_over_at >= PARTIAL_PIECE_AFTER;
    std::lock_guard lock(handover.mutex);
    if (handover.stopped) return 1;
    if (waited && handover.pieces.size() < QUEUED_PIECES) queue_filling(transfer, handover);
    return 0;
}

void run_transfer(CURL* handle, Handover& handover)
{
    Transfer transfer{handle, &handover, {}};
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    CURLcode result = curl_easy_perform(handle);
    // What arrived before the end, a stall or an error is handed over too.
    if (!transfer.filling.empty()) (void)hand_over(transfer);
    std::lock_guard lock(handover.mutex);
    handover.result = result;
    if (!handover.status) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &handover.status);
    if (result == CURLE_OK && !handover.responded && !handover.refused_status) {
        // An empty body.
        if (handover.status >= 200 && handover.status <= 299) {
            handover.content_length = content_length_of(handle);
            handover.responded = true;
        } else
            handover.refused_status = true;
    }
    handover.finished = true;
    handover.changed.notify_all();
}

// Takes the pieces on the caller's thread until the transfer ends or a handler stops it.
void deliver(Handover& handover, const HttpDownloader::HeadHandler& on_head, const HttpDownloader::BodyHandler& on_body)
{
    bool answered = false;
    std::uint64_t seen = 0;
    std::unique_lock lock(handover.mutex);
    while (true) {
        bool ready = handover.changed.wait_for(lock, handover.wait_limit, [&] {
            return handover.finished || !handover.pieces.empty() || (handover.responded && !answered);
        });
        // A slow body still filling its piece is not a stuck one.
        if (!ready && handover.received != seen) {
            seen = handover.received;
            continue;
        }
        if (!ready) {
            handover.stopped = true;
            handover.changed.notify_all();
            return;
        }
        if (handover.responded && !answered) {
            answered = true;
            HttpResponseHead head{static_cast<int>(handover.status), handover.content_length};
            lock.unlock();
            bool go_on = on_head(head);
            lock.lock();
            if (!go_on) break;
        }
        if (!handover.pieces.empty()) {
            Piece piece = std::move(handover.pieces.front());
            handover.pieces.pop_front();
            handover.changed.notify_all();
            lock.unlock();
            bool go_on = on_body(piece);
            lock.lock();
            handover.spare.push_back(std::move(piece));
            if (!go_on) break;
            continue;
        }
        if (handover.finished) return;
    }
    handover.stopped = true;
    handover.pieces.clear();
    handover.changed.notify_all();
}

CURLcode initialise_curl()
{
    static std::once_flag initialised;
    static CURLcode global = CURLE_OK;
    std::call_once(initialised, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return global;
}

class CurlDownloader final : public HttpDownloader {
public:
    using HttpDownloader::get;

    HttpDownloadOutcome get(const HttpDownloadRequest& request, const HeadHandler& on_head,
                            const BodyHandler& on_body) override
    {
        using Kind = HttpDownloadOutcome::Kind;
        CURLcode global = initialise_curl();
        if (global != CURLE_OK) return {Kind::ClientError, 0, curl_easy_strerror(global)};
        CURL* handle = curl_easy_init();
        if (!handle) return {Kind::ClientError, 0, "The download client could not be made."};

        long stall_seconds = std::max<long>(1, static_cast<long>((request.stall_timeout.count() + 999) / 1000));
        curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.max_redirects);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (request.certificate_authority)
            curl_easy_setopt(handle, CURLOPT_CAINFO, request.certificate_authority->c_str());
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds);
        if (request.deadline)
            curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                             std::max<long>(1, static_cast<long>(request.deadline->count())));
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent.c_str());

        Handover handover;
        // Either side waiting this long for the other means the other is stuck: curl ends a
        // connection or a body that stalls well within it.
        handover.wait_limit = request.connect_timeout + 2 * request.stall_timeout;
        Result<JoinableThread> worker =
            spawn_joinable_thread("https-transfer", [handle, &handover] { run_transfer(handle, handover); });
        if (!worker) {
            curl_easy_cleanup(handle);
            return {Kind::ClientError, 0, "The download client could not start."};
        }
        deliver(handover, on_head, on_body);
        worker->join();
        curl_easy_cleanup(handle);

        int status = static_cast<int>(handover.status);
        if (handover.refused_status) return {Kind::HttpStatus, status, {}};
        if (handover.stopped) return {Kind::Aborted, status, {}};
        if (handover.result == CURLE_OK) return {Kind::Complete, status, {}};
        if (!handover.responded) return {Kind::NoResponse, status, curl_easy_strerror(handover.result)};
        return {Kind::Stopped, status, curl_easy_strerror(handover.result)};
    }
};

} // namespace

std::shared_ptr<HttpDownloader> make_curl_downloader()
{
    (void)initialise_curl();
    return std::make_shared<CurlDownloader>();
}

} // namespace tovan
