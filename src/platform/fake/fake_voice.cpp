/*
 * Each scripted failure (fail_start, fail_play) is checked when a service starts and turns into an
 * error; otherwise the service creates a shared fake object, keeps it in a list the test reads,
 * and hands the caller an Owned wrapper that only forwards to it. Because the list holds a
 * shared_ptr, the fake outlives the caller's wrapper, and destroying the wrapper cancels or stops
 * nothing. Most callbacks are taken out under the mutex and called after it is released, so they
 * may call back into the same fake. FakeCaptureStream::deliver instead calls the chunk handler
 * while holding the stream lock.
 */
#include "platform/fake/fake_voice.h"

#include <algorithm>
#include <utility>

namespace tovan {

void FakeRecognition::append_audio(std::span<const std::int16_t> samples)
{
    std::lock_guard lock(m_mutex);
    // Only the count is kept, not the samples; appends of 160 and 320 samples give
    // samples_received 480.
    m_samples += samples.size();
}

void FakeRecognition::end_audio()
{
    std::lock_guard lock(m_mutex);
    m_ended = true;
}

void FakeRecognition::cancel()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        // Exchanging the hook out makes it run at most once, even if cancel is called twice. It is
        // called after the lock is released, so the hook can read cancelled() without blocking on
        // this non-recursive mutex.
        hook = std::exchange(m_cancel_hook, nullptr);
    }
    if (hook) hook();
}

void FakeRecognition::on_cancel(std::function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_cancel_hook = std::move(hook);
}

void FakeRecognition::report_late(RecognitionResult result)
{
    ResultHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_handler;
    }
    handler(std::move(result));
}

void FakeRecognition::report(RecognitionResult result)
{
    ResultHandler handler;
    {
        std::lock_guard lock(m_mutex);
        // The cancelled check and the handler copy share one lock. After cancel, every report is
        // dropped; report_late skips this check.
        if (m_cancelled) return;
        handler = m_handler;
    }
    handler(std::move(result));
}

std::size_t FakeRecognition::samples_received() const
{
    std::lock_guard lock(m_mutex);
    return m_samples;
}

bool FakeRecognition::audio_ended() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

bool FakeRecognition::cancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

void FakeSpeechRecognizer::set_locales(std::map<std::string, std::optional<bool>> locales)
{
    std::lock_guard lock(m_mutex);
    m_locales = std::move(locales);
}

void FakeSpeechRecognizer::fail_start(std::optional<std::string> error)
{
    std::lock_guard lock(m_mutex);
    m_start_error = std::move(error);
}

std::vector<std::string> FakeSpeechRecognizer::supported_locales()
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> ids;
    for (const auto& [id, on_device] : m_locales) ids.push_back(id);
    // The system lists them in no order; make sure the caller sorts.
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::optional<bool> FakeSpeechRecognizer::supports_on_device(std::string_view locale)
{
    std::lock_guard lock(m_mutex);
    auto found = m_locales.find(std::string(locale));
    // An unlisted locale and a listed one mapped to nullopt give the same answer here.
    return found == m_locales.end() ? std::nullopt : found->second;
}

Result<std::unique_ptr<Recognition>> FakeSpeechRecognizer::start(std::string_view locale,
                                                                 Recognition::ResultHandler on_result)
{
    std::lock_guard lock(m_mutex);
    // The error stays set until fail_start(nullopt), so every start fails meanwhile and records no
    // session.
    if (m_start_error) return fail(*m_start_error);
    auto session = std::make_shared<FakeRecognition>(std::string(locale), std::move(on_result));
    m_sessions.push_back(session);
    // Wakes wait_for_sessions, whose predicate rereads m_sessions under this same lock.
    m_changed.notify_all();

    // The dictation owns its session; the fake keeps a view of it for the test.
    class Owned final : public Recognition {
    public:
        explicit Owned(std::shared_ptr<FakeRecognition> inner) : m_inner(std::move(inner)) {}
        void append_audio(std::span<const std::int16_t> samples) override { m_inner->append_audio(samples); }
        void end_audio() override { m_inner->end_audio(); }
        void cancel() override { m_inner->cancel(); }

    private:
        std::shared_ptr<FakeRecognition> m_inner;
    };
    return std::unique_ptr<Recognition>(std::make_unique<Owned>(session));
}

std::vector<std::shared_ptr<FakeRecognition>> FakeSpeechRecognizer::sessions() const
{
    std::lock_guard lock(m_mutex);
    return m_sessions;
}

bool FakeSpeechRecognizer::wait_for_sessions(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    // Returns true at once when enough sessions already exist; a count of 0 never waits.
    return m_changed.wait_for(lock, limit, [&] { return m_sessions.size() >= count; });
}

void FakeCaptureStream::stop()
{
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    // Every call is counted, repeats included: stopping twice gives stop_calls 2.
    ++m_stop_calls;
}

void FakeCaptureStream::deliver(std::span<const std::int16_t> samples)
{
    std::lock_guard lock(m_mutex);
    // Chunks delivered after stop are dropped.
    if (!m_stopped) m_handler(samples);
}

void FakeCaptureStream::lose(std::string error)
{
    AudioCapture::LostHandler lost;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped || !m_lost) return;
        // Taking the handler out means only the first lose reaches it; a later lose, or any lose
        // after stop, does nothing.
        lost = std::exchange(m_lost, nullptr);
    }
    lost(std::move(error));
}

bool FakeCaptureStream::stopped() const
{
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

int FakeCaptureStream::stop_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_stop_calls;
}

void FakeAudioCapture::set_input_device(bool present)
{
    std::lock_guard lock(m_mutex);
    m_present = present;
}

void FakeAudioCapture::fail_start(std::optional<std::string> error)
{
    std::lock_guard lock(m_mutex);
    m_start_error = std::move(error);
}

bool FakeAudioCapture::has_input_device()
{
    std::lock_guard lock(m_mutex);
    return m_present;
}

Result<std::unique_ptr<CaptureStream>> FakeAudioCapture::start(ChunkHandler on_chunk, LostHandler on_lost)
{
    std::lock_guard lock(m_mutex);
    if (m_start_error) return fail(*m_start_error);
    auto stream = std::make_shared<FakeCaptureStream>(std::move(on_chunk), std::move(on_lost));
    m_streams.push_back(stream);

    class Owned final : public CaptureStream {
    public:
        explicit Owned(std::shared_ptr<FakeCaptureStream> inner) : m_inner(std::move(inner)) {}
        void stop() override { m_inner->stop(); }

    private:
        std::shared_ptr<FakeCaptureStream> m_inner;
    };
    return std::unique_ptr<CaptureStream>(std::make_unique<Owned>(stream));
}

std::vector<std::shared_ptr<FakeCaptureStream>> FakeAudioCapture::streams() const
{
    std::lock_guard lock(m_mutex);
    return m_streams;
}

void FakeVoicePermissions::set_states(MicPermission microphone, SpeechAuthorization speech)
{
    std::lock_guard lock(m_mutex);
    m_microphone = microphone;
    m_speech = speech;
}

MicPermission FakeVoicePermissions::microphone_permission()
{
    std::lock_guard lock(m_mutex);
    return m_microphone;
}

SpeechAuthorization FakeVoicePermissions::speech_authorization()
{
    std::lock_guard lock(m_mutex);
    return m_speech;
}

void FakeVoicePermissions::request_microphone(std::function<void(bool granted)> answer)
{
    std::lock_guard lock(m_mutex);
    ++m_microphone_prompts;
    // Neither the state nor the answer changes here. A second request replaces the open answer,
    // and the replaced one is never called.
    m_open_microphone = std::move(answer);
}

void FakeVoicePermissions::request_speech(std::function<void(SpeechAuthorization)> answer)
{
    std::lock_guard lock(m_mutex);
    ++m_speech_prompts;
    m_open_speech = std::move(answer);
}

int FakeVoicePermissions::microphone_prompts() const
{
    std::lock_guard lock(m_mutex);
    return m_microphone_prompts;
}

int FakeVoicePermissions::speech_prompts() const
{
    std::lock_guard lock(m_mutex);
    return m_speech_prompts;
}

bool FakeVoicePermissions::answer_microphone(bool granted)
{
    std::function<void(bool)> answer;
    {
        std::lock_guard lock(m_mutex);
        answer = std::exchange(m_open_microphone, nullptr);
        if (!answer) return false;
        // The new state is recorded before the answer runs, so the callback already reads it
        // through microphone_permission().
        m_microphone = granted ? MicPermission::Granted : MicPermission::Refused;
    }
    answer(granted);
    return true;
}

bool FakeVoicePermissions::answer_speech(SpeechAuthorization status)
{
    std::function<void(SpeechAuthorization)> answer;
    {
        std::lock_guard lock(m_mutex);
        answer = std::exchange(m_open_speech, nullptr);
        if (!answer) return false;
        // The new state is recorded before the answer is called, as with the microphone.
        m_speech = status;
    }
    answer(status);
    return true;
}

void FakeSpeechSynthesizer::set_voices(std::vector<SystemVoice> voices)
{
    std::lock_guard lock(m_mutex);
    m_voices = std::move(voices);
}

std::vector<SystemVoice> FakeSpeechSynthesizer::voices()
{
    std::lock_guard lock(m_mutex);
    return m_voices;
}

Result<SpeechAudio> FakeSpeechSynthesizer::synthesize(std::string_view text, std::string_view voice)
{
    std::lock_guard lock(m_mutex);
    m_rendered.emplace_back(std::string(text), std::string(voice));
    // Never fails and does not check the voice against voices(). A 5-byte text gives 5 zero
    // samples.
    return SpeechAudio{16000, std::vector<std::int16_t>(text.size(), 0)};
}

std::vector<std::pair<std::string, std::string>> FakeSpeechSynthesizer::rendered() const
{
    std::lock_guard lock(m_mutex);
    return m_rendered;
}

bool FakePlayback::playing()
{
    std::lock_guard lock(m_mutex);
    return m_playing;
}

std::optional<std::string> FakePlayback::failure()
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void FakePlayback::stop()
{
    std::lock_guard lock(m_mutex);
    m_playing = false;
    m_stopped = true;
}

void FakePlayback::fail(std::string error)
{
    std::lock_guard lock(m_mutex);
    // After stop, a failure is ignored. A stop after a failure keeps the failure and sets stopped.
    if (m_stopped) return;
    m_playing = false;
    m_failure = std::move(error);
}

void FakePlayback::set_playing(bool playing)
{
    std::lock_guard lock(m_mutex);
    // Once stopped or failed, the playing flag no longer moves.
    if (!m_stopped && !m_failure) m_playing = playing;
}

bool FakePlayback::stopped() const
{
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

void FakeAudioPlayback::fail_play(std::optional<std::string> error)
{
    std::lock_guard lock(m_mutex);
    m_error = std::move(error);
}

Result<std::unique_ptr<Playback>> FakeAudioPlayback::play(SpeechAudio)
{
    std::lock_guard lock(m_mutex);
    if (m_error) return fail(*m_error);
    // The audio is ignored, and each playback starts with playing false until the test calls
    // set_playing.
    auto playback = std::make_shared<FakePlayback>();
    m_playbacks.push_back(playback);

    class Owned final : public Playback {
    public:
        explicit Owned(std::shared_ptr<FakePlayback> inner) : m_inner(std::move(inner)) {}
        bool playing() override { return m_inner->playing(); }
        std::optional<std::string> failure() override { return m_inner->failure(); }
        void stop() override { m_inner->stop(); }

    private:
        std::shared_ptr<FakePlayback> m_inner;
    };
    return std::unique_ptr<Playback>(std::make_unique<Owned>(playback));
}

std::vector<std::shared_ptr<FakePlayback>> FakeAudioPlayback::playbacks() const
{
    std::lock_guard lock(m_mutex);
    return m_playbacks;
}

Status FakeSettingsOpener::open(SettingsPane pane)
{
    std::lock_guard lock(m_mutex);
    m_opened.push_back(pane);
    // Always succeeds, and records the pane in order of opening.
    return {};
}

std::vector<SettingsPane> FakeSettingsOpener::opened() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

void FakeHttpDownloader::serve(std::string url, Resource resource)
{
    std::lock_guard lock(m_mutex);
    m_resources[std::move(url)] = std::move(resource);
}

HttpDownloadOutcome FakeHttpDownloader::get(const HttpDownloadRequest& request, const HeadHandler& on_head,
                                            const BodyHandler& on_body)
{
    Resource resource;
    {
        std::lock_guard lock(m_mutex);
        // The URL is recorded even when nothing is served there.
        m_requested.push_back(request.url);
        auto found = m_resources.find(request.url);
        if (found == m_resources.end()) return {HttpDownloadOutcome::Kind::NoResponse, 0, {}};
        // The resource is copied, so a later serve for the same URL does not change this transfer,
        // and clearing hold_after affects only the copy.
        resource = found->second;
    }
    // A status outside 200–299 returns before on_head is called or any body is sent.
    if (resource.status < 200 || resource.status > 299)
        return {HttpDownloadOutcome::Kind::HttpStatus, resource.status, {}};
    if (!on_head({resource.status, resource.body.size()}))
        return {HttpDownloadOutcome::Kind::Aborted, resource.status, {}};
    const std::string& body = resource.body;
    std::size_t at = 0;
    while (at < body.size()) {
        // The fail check comes before the hold check, so when both limits are reached at the same
        // offset the transfer stops without holding.
        if (resource.fail_after && at >= *resource.fail_after)
            return {HttpDownloadOutcome::Kind::Stopped, resource.status, {}};
        if (resource.hold_after && at >= *resource.hold_after) {
            // Raising m_holding and notifying wakes wait_until_held. Because m_released is never
            // cleared, once release has been called any later hold passes without waiting.
            std::unique_lock lock(m_mutex);
            ++m_holding;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released; });
            --m_holding;
            resource.hold_after.reset();
        }
        // Pieces are cut short at each limit. A 10000-byte body with piece 4096 and hold_after
        // 5000 gives 4096 and 904, then holds, then 4096 and 904. With fail_after 6000 instead, it
        // gives 4096 and 1904, then stops.
        std::size_t n = std::min(resource.piece, body.size() - at);
        if (resource.hold_after) n = std::min(n, *resource.hold_after - at);
        if (resource.fail_after) n = std::min(n, *resource.fail_after - at);
        auto bytes = reinterpret_cast<const std::uint8_t*>(body.data() + at);
        if (!on_body({bytes, n})) return {HttpDownloadOutcome::Kind::Aborted, resource.status, {}};
        at += n;
    }
    // A fail_after equal to the body size still returns Stopped once the whole body is sent; an
    // empty body with fail_after 0 also stops here. A fail_after larger than the body completes.
    if (resource.fail_after && at >= *resource.fail_after)
        return {HttpDownloadOutcome::Kind::Stopped, resource.status, {}};
    return {HttpDownloadOutcome::Kind::Complete, resource.status, {}};
}

bool FakeHttpDownloader::wait_until_held(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_holding > 0; });
}

void FakeHttpDownloader::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    // Notifies after unlocking, so the woken transfer can take the mutex at once.
    m_changed.notify_all();
}

std::vector<std::string> FakeHttpDownloader::requested() const
{
    std::lock_guard lock(m_mutex);
    return m_requested;
}

} // namespace tovan
