/*
 * Downloads the speech model file and a voice pack of two archives over HTTP, checks each against
 * a published byte size and SHA-256, and reports progress, readiness and failure as voice events.
 * Commands enter through start_download, which checks the caller, answers at once and runs
 * download_speech_model or download_voice_pack as a blocking task; each of these holds its kind's
 * downloading flag for the whole run. Every file goes through download_verified_file, where
 * fetch_into_place streams the body into a PartFile under a ".part" name that counts, hashes and
 * reports percent, and only a complete, matching file is committed. The voice pack is then
 * unpacked with tar and marked with both archive hashes, which voice_pack_ready compares.
 */
#include "speech_downloads/speech_downloads.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "shell/callers.h"
#include "voice_events/voice.h"

namespace tovan {

// The deadline for one transfer: ten minutes plus one second for every 64 KiB of the expected
// size. For 65,536,000 bytes that is 600 s + 1000 s = 1600 s, returned as milliseconds.
std::chrono::milliseconds transfer_limit_for(std::uint64_t size)
{
    constexpr std::uint64_t slowest_bytes_per_second = 64 * 1024;
    return std::chrono::minutes(10) + std::chrono::seconds(size / slowest_bytes_per_second);
}

namespace {

constexpr SpeechDownloadKind MODEL_KIND = SpeechDownloadKind::Model;
constexpr SpeechDownloadKind VOICE_KIND = SpeechDownloadKind::VoicePack;
// tar gets this long to unpack one archive before it counts as failed.
constexpr std::chrono::minutes UNPACK_LIMIT{10};

// One row of the table that status_with_reason searches in order; a code missing from it gets a
// generic text instead.
struct ReasonPhrase {
    int status;
    std::string_view text;
};

constexpr ReasonPhrase REASON_PHRASES[] = {
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Whole percent of the file received, rounded down: 50 of 200 bytes gives 25. The size is raised
// to at least 1 so a zero size cannot divide by zero.
std::uint8_t file_percent(std::uint64_t received, std::uint64_t size)
{
    return static_cast<std::uint8_t>(received * 100 / std::max<std::uint64_t>(size, 1));
}

// Clears a kind's downloading flag however the task ends.
class DownloadClaim {
public:
    // Built only after the flag has been claimed with exchange(true), so its destructor releases a
    // claim this task owns and never one held by a concurrent run.
    explicit DownloadClaim(SpeechDownloadState& progress) : m_progress(progress) {}
    DownloadClaim(const DownloadClaim&) = delete;
    DownloadClaim& operator=(const DownloadClaim&) = delete;
    ~DownloadClaim() { m_progress.downloading.store(false); }

private:
    SpeechDownloadState& m_progress;
};

// Streams the body into the ".part" file while hashing it.
class PartFile {
public:
    PartFile(const FileFetch& fetch, std::filesystem::path path) : m_fetch(fetch), m_path(std::move(path)) {}

    // Returns a message on failure and none on success; opened lazily from fetch_into_place's
    // first client callback, not when the PartFile is constructed.
    std::optional<std::string> open()
    {
        // A fresh file of the user's alone under the ".part" name; a leftover there is replaced,
        // never written through.
        Result<FileReplacement> file = FileReplacement::begin_at(m_fetch.destination, m_path);
        if (!file) return "Couldn't save the speech model: " + file.error();
        m_file.emplace(std::move(file).value());
        return std::nullopt;
    }

    // False stops the transfer; `failure` then says why.
    bool take(std::span<const std::uint8_t> piece, const std::function<void(std::uint8_t)>& on_percent)
    {
        // The count is raised before anything is written, so a body longer than the expected size
        // is refused before its extra bytes reach the file or the hash.
        m_received += piece.size();
        if (m_received > m_fetch.file.size) {
            failure = "The download was bigger than expected, so it wasn't kept.";
            return false;
        }
        m_hash.update(piece);
        if (Status written = m_file->write(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
            !written) {
            failure = "Couldn't save the speech model: " + written.error();
            return false;
        }
        // Progress is reported only when the whole percent changes, so a large file raises at most
        // about a hundred callbacks however many pieces arrive.
        std::uint8_t percent = file_percent(m_received, m_fetch.file.size);
        if (percent != m_percent) {
            m_percent = percent;
            if (on_percent) on_percent(percent);
        }
        return true;
    }

    // Checks run in order: the byte count must equal the expected size, then the hex digest must
    // equal the published one, and only then is the replacement committed; any earlier failure
    // leaves the destination untouched.
    std::optional<std::string> finish()
    {
        if (m_received != m_fetch.file.size) return "The download was cut short. Try again.";
        if (hex_encode(m_hash.finish()) != m_fetch.file.sha256)
            return "The download didn't match its checksum, so it wasn't kept.";
        if (Status kept = m_file->commit(); !kept) return "Couldn't keep the speech model: " + kept.error();
        return std::nullopt;
    }

    std::optional<std::string> failure;

private:
    const FileFetch& m_fetch;
    std::filesystem::path m_path;
    std::optional<FileReplacement> m_file;
    Sha256 m_hash;
    std::uint64_t m_received = 0;
    std::uint8_t m_percent = 0;
};

// Returns the user-facing failure message, or none when the file was received, verified and
// committed.
std::optional<std::string> fetch_into_place(HttpDownloader& client, const FileFetch& fetch,
                                            const std::function<void(std::uint8_t)>& on_percent, PartFile& part)
{
    HttpDownloadRequest request;
    request.url = fetch.file.url;
    request.certificate_authority = fetch.certificate_authority;
    request.stall_timeout = fetch.stall_timeout;
    // A fetch's own transfer_limit wins; otherwise the limit grows with the expected size.
    request.deadline = fetch.transfer_limit.value_or(transfer_limit_for(fetch.file.size));
    std::optional<std::string> open_failure;
    HttpDownloadOutcome outcome = client.get(
        request,
        [&](int) {
            // Returning false here ends the transfer before any body is taken.
            open_failure = part.open();
            return !open_failure;
        },
        [&](std::span<const std::uint8_t> piece) { return part.take(piece, on_percent); });
    // An open failure outranks the outcome kind, since the client may report it under a different
    // kind after the callback refused.
    if (open_failure) return open_failure;
    switch (outcome.kind) {
    case HttpDownloadOutcome::Kind::ClientError:
        return outcome.error;
    case HttpDownloadOutcome::Kind::NoResponse:
        return "Couldn't reach the download. Check the internet connection and try again.";
    case HttpDownloadOutcome::Kind::HttpStatus:
        return "The download answered " + status_with_reason(outcome.status) + ". Try again later.";
    // Aborted is where a refusal from PartFile::take ends up, so its specific reason (too big,
    // write failed) is preferred over the generic text.
    case HttpDownloadOutcome::Kind::Aborted:
        if (part.failure) return part.failure;
        return "The download stopped. Try again.";
    case HttpDownloadOutcome::Kind::Stopped:
        return "The download stopped. Try again.";
    // Only a complete transfer reaches the size and checksum checks in finish.
    case HttpDownloadOutcome::Kind::Complete:
        break;
    }
    return part.finish();
}

// Runs "tar -xf <archive> -C <folder>" and waits at most UNPACK_LIMIT. A tar still running then is
// killed and reaped before failing; a non-zero exit fails with its status text.
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& folder)
{
    ProcessOptions options;
    options.program = "tar";
    options.arguments = {"-xf", archive.string(), "-C", folder.string()};
    Result<Process> tar = Process::spawn(options);
    if (!tar) return fail(tar.error());
    Result<std::optional<ExitStatus>> ended = tar->wait_until(std::chrono::steady_clock::now() + UNPACK_LIMIT);
    if (!ended) return fail(ended.error());
    if (!*ended) {
        (void)tar->kill(SIGKILL);
        (void)tar->wait();
        return fail("tar took too long");
    }
    if (!(*ended)->success()) return fail((*ended)->to_string());
    return {};
}

// Downloads the runtime archive and then the voice model archive into the voices folder, unpacks
// each, and writes the marker only after both succeed, so a pack interrupted midway is never
// reported ready.
std::optional<std::string> fetch_voice_pack(SpeechDownloads& downloads, const VoiceEmitter& events,
                                            HttpDownloader& client, const std::filesystem::path& folder)
{
    const SpeechDownloadSources& sources = downloads.sources();
    // Overall progress spans both archives by bytes. With archives of 400 and 600 bytes, the
    // second at 50% gives (400 + 300) * 100 / 1000 = 70.
    const std::uint64_t total = sources.runtime.file.size + sources.voice_model.file.size;
    std::uint64_t done = 0;
    for (const VoiceArchive* archive : {&sources.runtime, &sources.voice_model}) {
        std::filesystem::path path = folder / (archive->dir + ".tar.bz2");
        FileFetch fetch{archive->file, path, sources.certificate_authority, sources.stall_timeout};
        auto on_percent = [&](std::uint8_t file_pct) {
            std::uint64_t overall =
                (done + archive->file.size * file_pct / 100) * 100 / std::max<std::uint64_t>(total, 1);
            auto pct = static_cast<std::uint8_t>(std::min<std::uint64_t>(overall, 100));
            downloads.voice_download().pct.store(pct);
            events.emit(download_progress_event(VOICE_KIND, pct));
        };
        if (std::optional<std::string> failure = download_verified_file(client, fetch, on_percent)) return failure;
        std::error_code ignored;
        // The archive's previous unpacked folder is cleared first, so files from an older pack
        // never mix with the new one.
        std::filesystem::remove_all(folder / archive->dir, ignored);
        Status unpacked = unpack_archive(path, folder);
        // The downloaded archive is deleted whether or not unpacking worked, so a failed run
        // leaves no archive behind.
        std::filesystem::remove(path, ignored);
        if (!unpacked) return "Tovan's voice downloaded but couldn't be unpacked. Try again.";
        done += archive->file.size;
    }
    if (Status kept = replace_private_file(folder / VOICE_PACK_MARKER, voice_pack_marker(sources)); !kept)
        return "Couldn't keep Tovan's voice: " + kept.error();
    return std::nullopt;
}

} // namespace

// Each entry carries a URL, a lowercase hex SHA-256 and an exact byte size; the two archive
// entries also name the folder that fetch_voice_pack clears and unpacks them under.
SpeechDownloadSources published_speech_downloads()
{
    SpeechDownloadSources sources;
    sources.model = {"https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small-q5_1.bin",
                     "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb", 190085487};
    sources.runtime = {{"https://github.com/k2-fsa/sherpa-onnx/releases/download/v1.13.8/"
                        "sherpa-onnx-v1.13.8-osx-universal2-shared.tar.bz2",
                        "2249f97f10df7d828af1b0d10e3d1eeaa2198b60b9a999a7ed853c150181ccfd", 43567145},
                       "sherpa-onnx-v1.13.8-osx-universal2-shared"};
    sources.voice_model = {{"https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/"
                            "kokoro-int8-multi-lang-v1_0.tar.bz2",
                            "72c347230107ef8a31098ec4d468a605244beef5f1ed00db97efa13518800653", 132353410},
                           "kokoro-int8-multi-lang-v1_0"};
    return sources;
}

SpeechDownloads::SpeechDownloads(SpeechDownloadSources sources) : m_sources(std::move(sources)) {}

// Both folders are set even when the first set fails; true only when both succeeded.
bool SpeechDownloads::set_folders(std::filesystem::path models_dir, std::filesystem::path voices_dir)
{
    bool models = m_models_dir.set(std::move(models_dir));
    bool voices = m_voices_dir.set(std::move(voices_dir));
    return models && voices;
}

std::optional<std::filesystem::path> SpeechDownloads::models_dir() const
{
    const std::filesystem::path* dir = m_models_dir.get();
    return dir ? std::optional(*dir) : std::nullopt;
}

std::optional<std::filesystem::path> SpeechDownloads::voices_dir() const
{
    const std::filesystem::path* dir = m_voices_dir.get();
    return dir ? std::optional(*dir) : std::nullopt;
}

namespace {

// Registered by setup_speech_downloads; when it is missing the client comes back null and the
// download tasks report that the download could not be reached.
struct SpeechDownloadServices {
    std::shared_ptr<HttpDownloader> client;
};

std::shared_ptr<HttpDownloader> download_client_of(const AppHandle& app)
{
    std::shared_ptr<SpeechDownloadServices> services = app.try_state<SpeechDownloadServices>();
    return services ? services->client : nullptr;
}

} // namespace

void setup_speech_downloads(const AppHandle& app, std::shared_ptr<HttpDownloader> client)
{
    app.manage<SpeechDownloadServices>(SpeechDownloadServices{std::move(client)});
}

// Registers a SpeechDownloads with default sources if none is registered yet.
std::shared_ptr<SpeechDownloads> speech_downloads_of(const AppHandle& app)
{
    return app.state_or_default<SpeechDownloads>();
}

std::optional<std::filesystem::path> speech_model_path(const SpeechDownloads& downloads)
{
    std::optional<std::filesystem::path> dir = downloads.models_dir();
    if (!dir) return std::nullopt;
    return *dir / SPEECH_MODEL_FILE;
}

// Ready means the file exists with exactly the published size; its hash is checked only while
// downloading, before the file is committed.
bool speech_model_ready(const SpeechDownloads& downloads)
{
    std::optional<std::filesystem::path> path = speech_model_path(downloads);
    if (!path) return false;
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(*path, error);
    return !error && size == downloads.sources().model.size;
}

// The runtime hash, a space, then the voice model hash; a new hash in the sources makes an
// existing pack count as not ready.
std::string voice_pack_marker(const SpeechDownloadSources& sources)
{
    return sources.runtime.file.sha256 + " " + sources.voice_model.file.sha256;
}

// Not ready when the folder is unset, the marker cannot be read or is not valid UTF-8, or its
// trimmed text differs from the current marker.
bool voice_pack_ready(const SpeechDownloads& downloads)
{
    std::optional<std::filesystem::path> dir = downloads.voices_dir();
    if (!dir) return false;
    Result<std::string> marker = read_file(*dir / VOICE_PACK_MARKER, 4096);
    if (!marker || !is_valid_utf8(*marker)) return false;
    return trim_white_space(*marker) == voice_pack_marker(downloads.sources());
}

// Replaces the last extension with ".part": "model.bin" gives "model.part", "pack.tar.bz2" gives
// "pack.tar.part", and a name without a dot just gains ".part".
std::filesystem::path part_path(const std::filesystem::path& destination)
{
    std::string name = destination.filename().string();
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return destination.parent_path() / (name + ".part");
}

// 404 gives "404 Not Found"; a code not in the table, such as 299, gives "299 <unknown status
// code>".
std::string status_with_reason(int status)
{
    for (const ReasonPhrase& phrase : REASON_PHRASES)
        if (phrase.status == status) return std::to_string(status) + " " + std::string(phrase.text);
    return std::to_string(status) + " <unknown status code>";
}

std::optional<std::string> download_verified_file(HttpDownloader& client, const FileFetch& fetch,
                                                  const std::function<void(std::uint8_t)>& on_percent)
{
    // The destination's folder is created as the user's own before the transfer; a destination
    // without a parent folder is refused.
    std::filesystem::path folder = fetch.destination.parent_path();
    if (folder.empty()) return std::string("No folder for the speech model.");
    if (Status made = make_own_folder(folder); !made) return "Couldn't make the speech model's folder: " + made.error();

    std::filesystem::path part = part_path(fetch.destination);
    PartFile file(fetch, part);
    std::optional<std::string> failure = fetch_into_place(client, fetch, on_percent, file);
    std::error_code ignored;
    // On failure the ".part" file is removed; on success nothing remains under that name to
    // remove.
    if (failure) std::filesystem::remove(part, ignored);
    return failure;
}

void download_speech_model(SpeechDownloads& downloads, const VoiceEmitter& events, HttpDownloader* client)
{
    // Checked before the flag is claimed, so a model already present is reported ready even while
    // another download of it runs.
    if (speech_model_ready(downloads)) {
        events.emit(download_ready_event(MODEL_KIND, 100));
        return;
    }
    SpeechDownloadState& progress = downloads.model_download();
    // A second request while one runs gets a failure event and leaves the running task's flag
    // alone.
    if (progress.downloading.exchange(true)) {
        events.emit(download_failed_event(MODEL_KIND, "The speech model is already downloading."));
        return;
    }
    std::optional<std::string> failure;
    {
        // The claim's scope closes before the final event is sent, so a listener that reacts to
        // that event can start a new download straight away.
        DownloadClaim claim(progress);
        progress.pct.store(0);
        std::optional<std::filesystem::path> path = speech_model_path(downloads);
        if (!path) {
            failure = "Tovan has no data folder for the speech model.";
        } else if (!client) {
            failure = "Couldn't reach the download. Check the internet connection and try again.";
        } else {
            const SpeechDownloadSources& sources = downloads.sources();
            FileFetch fetch{sources.model, *path, sources.certificate_authority, sources.stall_timeout};
            failure = download_verified_file(*client, fetch, [&](std::uint8_t pct) {
                progress.pct.store(pct);
                events.emit(download_progress_event(MODEL_KIND, pct));
            });
        }
    }
    if (failure)
        events.emit(download_failed_event(MODEL_KIND, std::move(*failure)));
    else
        events.emit(download_ready_event(MODEL_KIND, 100));
}

// The same sequence as download_speech_model, with fetch_voice_pack doing the download and
// unpacking.
void download_voice_pack(SpeechDownloads& downloads, const VoiceEmitter& events, HttpDownloader* client)
{
    if (voice_pack_ready(downloads)) {
        events.emit(download_ready_event(VOICE_KIND, 100));
        return;
    }
    SpeechDownloadState& progress = downloads.voice_download();
    if (progress.downloading.exchange(true)) {
        events.emit(download_failed_event(VOICE_KIND, "Tovan's voice is already downloading."));
        return;
    }
    std::optional<std::string> failure;
    {
        DownloadClaim claim(progress);
        progress.pct.store(0);
        std::optional<std::filesystem::path> folder = downloads.voices_dir();
        if (!folder)
            failure = "Tovan has no data folder for its voice.";
        else if (!client)
            failure = "Couldn't reach the download. Check the internet connection and try again.";
        else
            failure = fetch_voice_pack(downloads, events, *client, *folder);
    }
    if (failure)
        events.emit(download_failed_event(VOICE_KIND, std::move(*failure)));
    else
        events.emit(download_ready_event(VOICE_KIND, 100));
}

namespace {

// The reply always resolves true once the caller is allowed; the download's result arrives only
// through the voice events that the task emits.
template <typename Ready, typename Task>
void start_download(CommandCall& call, SpeechDownloadKind kind, Ready ready, Task task)
{
    if (Status allowed = guard_microphone_caller(call.app, call.caller_page); !allowed) {
        call.reply.reject(allowed.error());
        return;
    }
    std::shared_ptr<SpeechDownloads> downloads = speech_downloads_of(call.app);
    std::shared_ptr<const VoiceEmitter> events = voice_of(call.app)->emitter();
    if (ready(*downloads)) {
        // An already present download is reported ready without a percent and no task is started.
        events->emit(download_ready_event(kind, std::nullopt));
    } else {
        std::shared_ptr<HttpDownloader> client = download_client_of(call.app);
        (void)call.app.spawn_blocking([downloads, events, client, task] { task(*downloads, *events, client.get()); });
    }
    call.reply.resolve(true);
}

} // namespace

void tovan_voice_model_get(CommandCall& call)
{
    start_download(call, MODEL_KIND, speech_model_ready, download_speech_model);
}

void tovan_voice_tts_get(CommandCall& call) { start_download(call, VOICE_KIND, voice_pack_ready, download_voice_pack); }

} // namespace tovan
