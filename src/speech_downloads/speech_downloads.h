#pragma once

// The two optional speech downloads: the speech model (one file) and the voice pack (a speech
// runtime archive and a voice model archive, unpacked with tar). Each file is fetched over HTTPS,
// streamed to a ".part" file while it is hashed, kept only when its size and SHA-256 digest are
// exactly the expected ones, and then renamed into place. Progress, readiness and failures reach
// the page as VoiceEvents with the source "settings": kind "model" for the speech model,
// "voice-model" for the voice pack. One download of each kind runs at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/set_once.h"
#include "framework/app_handle.h"
#include "framework/command.h"
#include "base/http_download.h"
#include "voice_events/voice.h"

namespace tovan {

// One file to fetch: where from, and its exact size and digest (64 lower-case hex characters).
struct VerifiedFile {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
};

// One archive of the voice pack; it unpacks into the folder `dir`, which also names its file.
struct VoiceArchive {
    VerifiedFile file;
    std::string dir;
};

struct SpeechDownloadSources {
    VerifiedFile model;
    VoiceArchive runtime;
    VoiceArchive voice_model;
    // Trusted instead of the system's store; tests give their own authority.
    std::optional<std::filesystem::path> certificate_authority;
    std::chrono::milliseconds stall_timeout{30000};
};

inline constexpr std::string_view SPEECH_MODEL_FILE = "ggml-small-q5_1.bin";
inline constexpr std::string_view VOICE_PACK_MARKER = ".tovan-ok";

// The published files.
SpeechDownloadSources published_speech_downloads();

// A download's state as the voice state report reads it.
struct SpeechDownloadState {
    std::atomic<bool> downloading{false};
    std::atomic<std::uint8_t> pct{0};
};

class SpeechDownloads {
public:
    explicit SpeechDownloads(SpeechDownloadSources sources = published_speech_downloads());

    // Names the two folders once; later calls change nothing (false).
    bool set_folders(std::filesystem::path models_dir, std::filesystem::path voices_dir);
    std::optional<std::filesystem::path> models_dir() const;
    std::optional<std::filesystem::path> voices_dir() const;

    const SpeechDownloadSources& sources() const { return m_sources; }
    SpeechDownloadState& model_download() { return m_model; }
    SpeechDownloadState& voice_download() { return m_voice; }
    const SpeechDownloadState& model_download() const { return m_model; }
    const SpeechDownloadState& voice_download() const { return m_voice; }

private:
    SpeechDownloadSources m_sources;
    SetOnce<std::filesystem::path> m_models_dir;
    SetOnce<std::filesystem::path> m_voices_dir;
    SpeechDownloadState m_model;
    SpeechDownloadState m_voice;
};

std::shared_ptr<SpeechDownloads> speech_downloads_of(const AppHandle& app);

// Gives the downloads the HTTPS client they fetch with; the first one given stays. Without one a
// download fails as when the network cannot be reached.
void setup_speech_downloads(const AppHandle& app, std::shared_ptr<HttpDownloader> client);

std::optional<std::filesystem::path> speech_model_path(const SpeechDownloads& downloads);
// The model file is in place with exactly the expected size (its digest is not recomputed).
bool speech_model_ready(const SpeechDownloads& downloads);
// The marker names both archives' digests (white space around it allowed).
bool voice_pack_ready(const SpeechDownloads& downloads);
std::string voice_pack_marker(const SpeechDownloadSources& sources);

// The temporary name a download is written to: the extension replaced by "part".
std::filesystem::path part_path(const std::filesystem::path& destination);

// "404 Not Found"; "<unknown status code>" after the number when it has no standard phrase.
std::string status_with_reason(int status);

struct FileFetch {
    VerifiedFile file;
    std::filesystem::path destination;
    std::optional<std::filesystem::path> certificate_authority;
    std::chrono::milliseconds stall_timeout{30000};
    // The whole transfer's limit; none: `transfer_limit_for` the file's size.
    std::optional<std::chrono::milliseconds> transfer_limit{};
};

// How long a file of `size` bytes may take as a whole: ten minutes, plus its time at 64 KiB/s.
// A server that keeps a byte coming often enough never stalls, but cannot hold a download for
// longer than this.
std::chrono::milliseconds transfer_limit_for(std::uint64_t size);

// Fetches, verifies and puts one file in place; answers none on success or the failure
// sentence. `on_percent` gets the file's percentage each time it changes (never 0). No ".part"
// file is left behind after a failure.
std::optional<std::string> download_verified_file(HttpDownloader& client, const FileFetch& fetch,
                                                  const std::function<void(std::uint8_t)>& on_percent);

// The download tasks; everything they find is reported as events.
void download_speech_model(SpeechDownloads& downloads, const VoiceEmitter& events, HttpDownloader* client);
void download_voice_pack(SpeechDownloads& downloads, const VoiceEmitter& events, HttpDownloader* client);

// Command bodies (main thread): "ready" at once when in place, otherwise the download starts as
// a task and the command answers true without waiting.
void tovan_voice_model_get(CommandCall& call);
void tovan_voice_tts_get(CommandCall& call);

} // namespace tovan
