#pragma once

// Scripted stand-ins for the voice services (recogniser, capture, permissions, synthesis,
// playback, settings opener, downloads), for tests. Every member may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_capture.h"
#include "base/http_download.h"
#include "platform/settings_opener.h"
#include "platform/speech_recognizer.h"
#include "platform/speech_synthesis.h"
#include "platform/voice_permissions.h"

namespace tovan {

// One recognition session as the fake recogniser started it.
class FakeRecognition final : public Recognition {
public:
    FakeRecognition(std::string locale, ResultHandler handler)
        : m_locale(std::move(locale)), m_handler(std::move(handler))
    {}

    void append_audio(std::span<const std::int16_t> samples) override;
    void end_audio() override;
    void cancel() override;

    // Reports a result as the recogniser would; nothing once cancelled.
    void report(RecognitionResult result);
    // Reports a result even after the session was cancelled, as a slow recogniser may.
    void report_late(RecognitionResult result);
    // Runs on the thread that cancels the session, while it does.
    void on_cancel(std::function<void()> hook);

    const std::string& locale() const { return m_locale; }
    std::size_t samples_received() const;
    bool audio_ended() const;
    bool cancelled() const;

private:
    const std::string m_locale;
    mutable std::mutex m_mutex;
    ResultHandler m_handler;
    std::function<void()> m_cancel_hook;
    std::size_t m_samples = 0;
    bool m_ended = false;
    bool m_cancelled = false;
};

class FakeSpeechRecognizer final : public SpeechRecognizer {
public:
    // The locales listed, each with its on-device support (none: listed, but no recogniser).
    void set_locales(std::map<std::string, std::optional<bool>> locales);
    void fail_start(std::optional<std::string> error);

    std::vector<std::string> supported_locales() override;
    std::optional<bool> supports_on_device(std::string_view locale) override;
    Result<std::unique_ptr<Recognition>> start(std::string_view locale, Recognition::ResultHandler on_result) override;

    // Every session started so far (they stay readable after the dictation dropped them).
    std::vector<std::shared_ptr<FakeRecognition>> sessions() const;
    // Waits (real time, at most `limit`) until `count` sessions were started.
    bool wait_for_sessions(std::size_t count, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::optional<bool>> m_locales = {{"en-US", true}};
    std::optional<std::string> m_start_error;
    std::vector<std::shared_ptr<FakeRecognition>> m_sessions;
};

class FakeCaptureStream final : public CaptureStream {
public:
    FakeCaptureStream(AudioCapture::ChunkHandler handler, AudioCapture::LostHandler lost)
        : m_handler(std::move(handler)), m_lost(std::move(lost))
    {}
    void stop() override;
    // Delivers a chunk as the capture thread would; nothing once stopped.
    void deliver(std::span<const std::int16_t> samples);
    // The capture breaks off as when the sound server goes away; nothing once stopped.
    void lose(std::string error);
    bool stopped() const;
    int stop_calls() const;

private:
    mutable std::mutex m_mutex;
    AudioCapture::ChunkHandler m_handler;
    AudioCapture::LostHandler m_lost;
    bool m_stopped = false;
    int m_stop_calls = 0;
};

class FakeAudioCapture final : public AudioCapture {
public:
    void set_input_device(bool present);
    void fail_start(std::optional<std::string> error);

    bool has_input_device() override;
    Result<std::unique_ptr<CaptureStream>> start(ChunkHandler on_chunk, LostHandler on_lost) override;

    std::vector<std::shared_ptr<FakeCaptureStream>> streams() const;

private:
    mutable std::mutex m_mutex;
    bool m_present = true;
    std::optional<std::string> m_start_error;
    std::vector<std::shared_ptr<FakeCaptureStream>> m_streams;
};

// Starts as the Linux desktop answers (granted, authorized). Prompts stay open until the test
// answers them.
class FakeVoicePermissions final : public VoicePermissions {
public:
    void set_states(MicPermission microphone, SpeechAuthorization speech);

    MicPermission microphone_permission() override;
    SpeechAuthorization speech_authorization() override;
    void request_microphone(std::function<void(bool granted)> answer) override;
    void request_speech(std::function<void(SpeechAuthorization)> answer) override;

    int microphone_prompts() const;
    int speech_prompts() const;
    // Answers the open prompt (and records the new state); false when none is open.
    bool answer_microphone(bool granted);
    bool answer_speech(SpeechAuthorization status);

private:
    mutable std::mutex m_mutex;
    MicPermission m_microphone = MicPermission::Granted;
    SpeechAuthorization m_speech = SpeechAuthorization::Authorized;
    int m_microphone_prompts = 0;
    int m_speech_prompts = 0;
    std::function<void(bool)> m_open_microphone;
    std::function<void(SpeechAuthorization)> m_open_speech;
};

// Renders one sample per byte of text at 16 kHz.
class FakeSpeechSynthesizer final : public SpeechSynthesizer {
public:
    void set_voices(std::vector<SystemVoice> voices);

    std::vector<SystemVoice> voices() override;
    Result<SpeechAudio> synthesize(std::string_view text, std::string_view voice) override;

    // (text, voice) of every rendering, in order.
    std::vector<std::pair<std::string, std::string>> rendered() const;

private:
    mutable std::mutex m_mutex;
    std::vector<SystemVoice> m_voices = {{"en-us", {{"en-US", 2}, {"en", 3}}}, {"hi", {{"hi", 5}}}};
    std::vector<std::pair<std::string, std::string>> m_rendered;
};

class FakePlayback final : public Playback {
public:
    bool playing() override;
    std::optional<std::string> failure() override;
    void stop() override;
    // The sound has started (`playing` true) or ended by itself.
    void set_playing(bool playing);
    // The sound breaks off as when the sound server goes away; nothing once stopped.
    void fail(std::string error);
    bool stopped() const;

private:
    mutable std::mutex m_mutex;
    bool m_playing = false;
    bool m_stopped = false;
    std::optional<std::string> m_failure;
};

// Each playback starts silent (the sound system takes a moment); the test moves it with
// FakePlayback::set_playing.
class FakeAudioPlayback final : public AudioPlayback {
public:
    void fail_play(std::optional<std::string> error);
    Result<std::unique_ptr<Playback>> play(SpeechAudio audio) override;
    std::vector<std::shared_ptr<FakePlayback>> playbacks() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_error;
    std::vector<std::shared_ptr<FakePlayback>> m_playbacks;
};

class FakeSettingsOpener final : public SettingsOpener {
public:
    Status open(SettingsPane pane) override;
    std::vector<SettingsPane> opened() const;

private:
    mutable std::mutex m_mutex;
    std::vector<SettingsPane> m_opened;
};

// Serves scripted resources from memory. A resource may hold its body back after some bytes
// until the test releases it, so a test can look at a download in progress.
class FakeHttpDownloader final : public HttpDownloader {
public:
    struct Resource {
        int status = 200;
        std::string body;
        // Delivers the body in pieces of this size.
        std::size_t piece = 4096;
        // After this many bytes the transfer waits for `release` (then goes on).
        std::optional<std::size_t> hold_after;
        // After this many bytes the stream fails.
        std::optional<std::size_t> fail_after;
    };

    void serve(std::string url, Resource resource);
    using HttpDownloader::get;
    HttpDownloadOutcome get(const HttpDownloadRequest& request, const HeadHandler& on_head,
                            const BodyHandler& on_body) override;

    // Waits (real time, at most `limit`) until a transfer holds.
    bool wait_until_held(std::chrono::milliseconds limit) const;
    void release();
    std::vector<std::string> requested() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, Resource> m_resources;
    std::vector<std::string> m_requested;
    int m_holding = 0;
    bool m_released = false;
};

} // namespace tovan
