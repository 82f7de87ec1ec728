// The on-device recogniser: pocketsphinx with the models installed in its model folder. A
// locale "xx-yy" is there when the folder holds its acoustic model folder, "xx-yy.lm.bin" and a
// dictionary. Loading a decoder is the slow part, so an idle decoder is kept for the next
// session of the same locale, and a session loads it while its audio is already being queued.

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "platform/linux/linux_platform.h"

namespace tovan {
namespace {

// Owns one pocketsphinx decoder and its configuration; the decoder is freed before the
// configuration it was made from.
struct Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* decoder = nullptr;

    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder()
    {
        if (decoder) ps_free(decoder);
        if (config) cmd_ln_free_r(config);
    }
};

struct ModelFiles {
    std::filesystem::path acoustic;
    std::filesystem::path language_model;
    std::filesystem::path dictionary;
};

// "en-us" becomes "en-US".
std::string locale_identifier(const std::string& folder)
{
    std::string id = folder;
    // Only lowercase ASCII letters from index 3 onward change, so the language code and the dash
    // stay as they are.
    for (std::size_t i = 3; i < id.size(); ++i)
        if (id[i] >= 'a' && id[i] <= 'z') id[i] = static_cast<char>(id[i] - 'a' + 'A');
    return id;
}

// Rescans the folder on every call. The error_code overloads make a missing or unreadable folder
// yield an empty map instead of throwing. A folder counts only if its name is five characters with
// a dash at index 2, such as "en-us". It needs "en-us/en-us", "en-us/en-us.lm.bin" and some
// ".dict" file, and when several dictionaries exist, the one kept depends on directory order.
std::map<std::string, ModelFiles> installed_models(const std::filesystem::path& folder)
{
    std::map<std::string, ModelFiles> models;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (name.size() != 5 || name[2] != '-' || !entry.is_directory(error)) continue;
        ModelFiles files{entry.path() / name, entry.path() / (name + ".lm.bin"), {}};
        for (const auto& file : std::filesystem::directory_iterator(entry.path(), error))
            if (file.path().extension() == ".dict") files.dictionary = file.path();
        if (std::filesystem::is_directory(files.acoustic, error) &&
            std::filesystem::is_regular_file(files.language_model, error) && !files.dictionary.empty())
            models.emplace(locale_identifier(name), std::move(files));
    }
    return models;
}

// sphinxbase logs to one file of the whole process, which a decoder given a log file closes and
// opens again while decoders of other sessions may be loading or writing to it. Logging is
// switched off once for the process instead.
void switch_sphinx_log_off()
{
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

// Returns nullptr when either step fails; the Decoder destructor frees whatever had been made.
std::unique_ptr<Decoder> load_decoder(const ModelFiles& files)
{
    switch_sphinx_log_off();
    auto decoder = std::make_unique<Decoder>();
    decoder->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", files.acoustic.c_str(), "-lm",
                                  files.language_model.c_str(), "-dict", files.dictionary.c_str(), nullptr);
    if (!decoder->config) return nullptr;
    decoder->decoder = ps_init(decoder->config);
    if (!decoder->decoder) return nullptr;
    return decoder;
}

// Idle decoders by locale, shared by the sessions.
class DecoderCache {
public:
    // A cache miss loads outside the lock, so a slow load does not block other sessions' take or
    // give_back.
    std::unique_ptr<Decoder> take(const std::string& locale, const ModelFiles& files)
    {
        {
            std::lock_guard lock(m_mutex);
            auto found = m_idle.find(locale);
            if (found != m_idle.end()) {
                std::unique_ptr<Decoder> decoder = std::move(found->second);
                m_idle.erase(found);
                return decoder;
            }
        }
        return load_decoder(files);
    }

    void give_back(const std::string& locale, std::unique_ptr<Decoder> decoder)
    {
        std::lock_guard lock(m_mutex);
        // A locale keeps at most one idle decoder: when one is already stored, emplace leaves the
        // map unchanged and the returned decoder is destroyed.
        m_idle.emplace(locale, std::move(decoder));
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<Decoder>> m_idle;
};

// What a session's worker thread shares with the session object.
struct SessionState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::int16_t>> audio;
    bool ended = false;
    bool cancelled = false;
    // Held while a result is reported, so that no report follows a cancel.
    std::mutex report_mutex;
    Recognition::ResultHandler handler;

    void report(RecognitionResult result)
    {
        std::lock_guard lock(report_mutex);
        if (handler) handler(std::move(result));
    }

    bool is_cancelled()
    {
        std::lock_guard lock(mutex);
        return cancelled;
    }
};

// Runs on a detached thread. It takes a cached or freshly loaded decoder, feeds the queued chunks
// in order, and reports a partial hypothesis whenever the text changes. It then ends with one
// final result unless the session was cancelled. Load or start failures report a result with no
// text.
void decode(std::shared_ptr<SessionState> state, std::shared_ptr<DecoderCache> cache, std::string locale,
            ModelFiles files)
{
    std::unique_ptr<Decoder> decoder = cache->take(locale, files);
    if (!decoder) {
        state->report({std::nullopt, false});
        return;
    }
    ps_decoder_t* ps = decoder->decoder;
    if (ps_start_utt(ps) < 0) {
        state->report({std::nullopt, false});
        return;
    }
    std::string last;
    for (;;) {
        std::vector<std::int16_t> chunk;
        {
            std::unique_lock lock(state->mutex);
            // The session ends by end_audio or cancel; both wake this wait.
            state->changed.wait(lock, [&] { return state->cancelled || state->ended || !state->audio.empty(); });
            if (state->cancelled) break;
            // Cancelled is checked first, so after end_audio the remaining queued chunks are still
            // decoded before the loop stops.
            if (state->audio.empty()) break; // ended, all audio decoded
            chunk = std::move(state->audio.front());
            state->audio.pop_front();
        }
        if (ps_process_raw(ps, chunk.data(), chunk.size(), FALSE, FALSE) < 0) {
            state->report({std::nullopt, false});
            ps_end_utt(ps);
            return;
        }
        std::int32_t score = 0;
        const char* hypothesis = ps_get_hyp(ps, &score);
        std::string text = hypothesis ? hypothesis : "";
        // Partial reports fire only on change; three chunks that all yield "hello" produce one
        // report.
        if (text != last) {
            last = text;
            state->report({text, false});
        }
    }
    ps_end_utt(ps);
    if (!state->is_cancelled()) {
        std::int32_t score = 0;
        const char* hypothesis = ps_get_hyp(ps, &score);
        state->report({std::string(hypothesis ? hypothesis : ""), true});
    }
    // Reached only after a normal end or a cancel, so the decoder then serves the next session of
    // this locale.
    cache->give_back(locale, std::move(decoder));
}

class PocketsphinxRecognition final : public Recognition {
public:
    explicit PocketsphinxRecognition(std::shared_ptr<SessionState> state) : m_state(std::move(state)) {}
    // Cancelling on destruction stops the worker and clears the handler even when the caller never
    // cancelled.
    ~PocketsphinxRecognition() override { cancel(); }

    void append_audio(std::span<const std::int16_t> samples) override
    {
        {
            std::lock_guard lock(m_state->mutex);
            // Audio arriving after end_audio or cancel is dropped.
            if (m_state->ended || m_state->cancelled) return;
            m_state->audio.emplace_back(samples.begin(), samples.end());
        }
        m_state->changed.notify_one();
    }

    void end_audio() override
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->ended = true;
        }
        m_state->changed.notify_one();
    }

    void cancel() override
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->cancelled = true;
            // Queued audio is discarded so the worker stops at its next wait instead of decoding
            // it.
            m_state->audio.clear();
        }
        m_state->changed.notify_one();
        // Taking report_mutex waits for any report in progress, so once cancel returns the handler
        // is never called again.
        std::lock_guard report(m_state->report_mutex);
        m_state->handler = nullptr;
    }

private:
    std::shared_ptr<SessionState> m_state;
};

class PocketsphinxRecognizer final : public SpeechRecognizer {
public:
    explicit PocketsphinxRecognizer(std::filesystem::path model_folder) : m_model_folder(std::move(model_folder)) {}

    std::vector<std::string> supported_locales() override
    {
        std::vector<std::string> ids;
        for (const auto& [id, files] : installed_models(m_model_folder)) ids.push_back(id);
        return ids;
    }

    // Every installed model runs on this computer.
    std::optional<bool> supports_on_device(std::string_view locale) override
    {
        std::map<std::string, ModelFiles> models = installed_models(m_model_folder);
        // Locales must match the map's keys exactly, such as "en-US", not "en-us".
        if (models.find(std::string(locale)) == models.end()) return std::nullopt;
        return true;
    }

    Result<std::unique_ptr<Recognition>> start(std::string_view locale, Recognition::ResultHandler on_result) override
    {
        std::map<std::string, ModelFiles> models = installed_models(m_model_folder);
        auto found = models.find(std::string(locale));
        if (found == models.end()) return fail("no speech model for " + std::string(locale));
        auto state = std::make_shared<SessionState>();
        state->handler = std::move(on_result);
        // The thread gets copies of the locale, files and cache, and the session object is
        // returned at once while the decoder may still be loading.
        Status started =
            spawn_detached_thread("speech-decode", [state, cache = m_cache, model = found->first,
                                                    files = found->second] { decode(state, cache, model, files); });
        if (!started) return fail(started.error());
        return std::unique_ptr<Recognition>(std::make_unique<PocketsphinxRecognition>(state));
    }

private:
    std::filesystem::path m_model_folder;
    // Shared with every worker thread, so idle decoders can be returned to it after the recogniser
    // is gone.
    std::shared_ptr<DecoderCache> m_cache = std::make_shared<DecoderCache>();
};

} // namespace

std::shared_ptr<SpeechRecognizer> make_pocketsphinx_recognizer(std::filesystem::path model_folder)
{
    return std::make_shared<PocketsphinxRecognizer>(std::move(model_folder));
}

} // namespace tovan

namespace tovan {

// The path comes from the TOVAN_POCKETSPHINX_MODELDIR macro, fixed at build time.
std::filesystem::path pocketsphinx_model_folder() { return TOVAN_POCKETSPHINX_MODELDIR; }

} // namespace tovan
