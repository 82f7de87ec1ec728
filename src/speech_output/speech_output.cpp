/*
 * Runs spoken answers on one background thread fed by a channel of optional requests, where a
 * value is a text to speak and none means stop. SpeechThread blocks on the channel while idle;
 * while an utterance is tracked it polls every SPEECH_POLL and decides from the playback state
 * when to emit "spoken". The commands clean the text and settle a language before sending, and
 * system_voice_for turns that language into a synthesiser voice name. The thread starts on the
 * first send and ends once the SpeechOutput destructor closes the channel.
 */
#include "speech_output/speech_output.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "shell/callers.h"
#include "speech_output/spoken_text.h"

namespace tovan {
namespace {

// The two-range std::equal also compares lengths, so "en" and "en-US" differ; only ASCII A to Z
// are folded to lower case.
bool same_language(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

class SpeechThread {
public:
    SpeechThread(Clock& clock, std::shared_ptr<const VoiceEmitter> events, SpeechOutputServices services,
                 Channel<std::optional<SpeakRequest>> requests)
        : m_clock(clock), m_events(std::move(events)), m_services(std::move(services)), m_requests(std::move(requests))
    {}

    void run()
    {
        for (;;) {
            // With nothing tracked there is nothing to poll, so the thread waits without a
            // timeout, and an empty result means the channel has ended.
            if (!m_tracking) {
                std::optional<std::optional<SpeakRequest>> request = m_requests.receive();
                if (!request) return;
                if (*request) {
                    speak(**request);
                    // "speaking" is emitted only for a text that arrives while idle, even if it
                    // failed to play; a text replacing a tracked one emits none, so each run of
                    // texts gets one "speaking" and one "spoken".
                    m_events->emit(answer_speaking_event());
                } else {
                    // A stop while idle owes no "spoken", since the last one was already sent.
                    stop_sound();
                }
                continue;
            }
            // The wait is capped at SPEECH_POLL so playback is rechecked about every 100 ms even
            // when no request comes.
            auto request = m_requests.receive_until(m_clock, m_clock.now() + SPEECH_POLL);
            if (request) {
                if (*request) {
                    speak(**request);
                } else {
                    stop_sound();
                    // A stop during an utterance ends it here so the page still receives its
                    // "spoken".
                    end_utterance();
                }
                continue;
            }
            // An empty result after a timeout can also mean the channel closed, which must end the
            // thread rather than keep polling.
            if (m_requests.closed()) return;
            if (std::optional<std::string> failure = m_playback ? m_playback->failure() : std::nullopt) {
                // The sound broke off (the sound server went away): the text cannot be played.
                log_failure(*failure);
                end_utterance();
            } else if (is_speaking()) {
                m_seen_speaking = true;
            } else if (m_seen_speaking || m_clock.now() - m_handed_at >= SPEECH_START_GRACE) {
                end_utterance();
            }
        }
    }

private:
    bool is_speaking() { return m_playback && m_playback->playing(); }

    void stop_sound()
    {
        if (m_playback) m_playback->stop();
        m_playback.reset();
    }

    void end_utterance()
    {
        m_tracking = false;
        m_playback.reset();
        m_events->emit(answer_spoken_event());
    }

    // Stops what is playing and starts the new text. A text that cannot be played counts as
    // already ended, so its "spoken" follows at the next look.
    void speak(const SpeakRequest& request)
    {
        stop_sound();
        m_tracking = true;
        m_handed_at = m_clock.now();
        m_seen_speaking = false;
        if (Status played = play(request); !played) {
            log_failure(played.error());
            m_seen_speaking = true;
        }
    }

    static void log_failure(const std::string& error)
    {
        log_line(LogLevel::Error, log_prefix::voice, "speech output failed: " + error);
    }

    Status play(const SpeakRequest& request)
    {
        if (!m_services.synthesizer || !m_services.playback) return fail("no speech synthesizer");
        std::string voice = system_voice_for(m_services.synthesizer.get(), request.lang).value_or("");
        Result<SpeechAudio> audio = m_services.synthesizer->synthesize(request.text, voice);
        if (!audio) return fail(audio.error());
        Result<std::unique_ptr<Playback>> playback = m_services.playback->play(std::move(audio).value());
        if (!playback) return fail(playback.error());
        m_playback = std::move(playback).value();
        return {};
    }

    Clock& m_clock;
    std::shared_ptr<const VoiceEmitter> m_events;
    SpeechOutputServices m_services;
    Channel<std::optional<SpeakRequest>> m_requests;
    std::unique_ptr<Playback> m_playback;
    bool m_tracking = false;
    bool m_seen_speaking = false;
    Instant m_handed_at{};
};

} // namespace

std::optional<std::string> system_voice_for(const std::vector<SystemVoice>& voices, std::string_view lang)
{
    // The voice that lists the language with the best rank; the first of them on a tie.
    auto find = [&voices](std::string_view wanted) -> std::optional<std::string> {
        const SystemVoice* best = nullptr;
        int best_rank = 0;
        for (const SystemVoice& voice : voices) {
            for (const VoiceLanguage& language : voice.languages) {
                // Only a strictly lower rank replaces the current best, so the first voice found
                // wins a tie. Example: A lists "en-US" rank 2 and B lists "en-us" rank 1, so B is
                // chosen.
                if (!same_language(language.code, wanted) || (best && language.rank >= best_rank)) continue;
                best = &voice;
                best_rank = language.rank;
            }
        }
        return best ? std::optional<std::string>(best->name) : std::nullopt;
    };
    if (std::optional<std::string> exact = find(lang)) return exact;
    // For "en-GB" with no exact voice, "en-US" is tried before the bare "en".
    if (lang.starts_with("en")) {
        if (std::optional<std::string> american = find("en-US")) return american;
    }
    // "de-AT" gives "de". With no '-', find yields npos, substr keeps the whole code, the sizes
    // match, and the answer is none.
    std::string_view base = lang.substr(0, lang.find('-'));
    if (base.size() < lang.size()) return find(base);
    return std::nullopt;
}

std::optional<std::string> system_voice_for(SpeechSynthesizer* synthesizer, std::string_view lang)
{
    if (synthesizer == nullptr) return std::nullopt;
    return system_voice_for(synthesizer->voices(), lang);
}

void speech_output_loop(Clock& clock, std::shared_ptr<const VoiceEmitter> events, SpeechOutputServices services,
                        Channel<std::optional<SpeakRequest>> requests)
{
    // The thread object lives only for run(), which returns once the channel closes.
    SpeechThread(clock, std::move(events), std::move(services), std::move(requests)).run();
}

// Closing the channel is what makes the running loop return.
SpeechOutput::~SpeechOutput() { m_requests.close(); }

void SpeechOutput::send(std::optional<SpeakRequest> request, const Voice& voice, SpeechOutputServices services)
{
    // The thread keeps the clock, emitter and services of the first call only. Later calls'
    // services go unused, and the clock is held by pointer, so it must outlive the thread.
    std::call_once(m_started, [&] {
        voice.thread_starter()("tovan-speech", [clock = &voice.clock(), events = voice.emitter(),
                                                services = std::move(services), requests = m_requests]() mutable {
            speech_output_loop(*clock, std::move(events), std::move(services), std::move(requests));
        });
    });
    (void)m_requests.send(std::move(request));
}

void setup_speech_output(const AppHandle& app, SpeechOutputServices services)
{
    app.manage<SpeechOutputServices>(std::move(services));
}

SpeechOutputServices speech_output_services_of(const AppHandle& app)
{
    std::shared_ptr<SpeechOutputServices> services = app.try_state<SpeechOutputServices>();
    // With no services managed, an empty pair is returned, and play then fails with "no speech
    // synthesizer".
    return services ? *services : SpeechOutputServices{};
}

std::shared_ptr<SpeechOutput> speech_output_of(const AppHandle& app) { return app.state_or_default<SpeechOutput>(); }

void stop_speaking(const AppHandle& app)
{
    speech_output_of(app)->send(std::nullopt, *voice_of(app), speech_output_services_of(app));
}

void tovan_voice_speak(CommandCall& call)
{
    const std::string& text = call.args.text("text");
    const std::string& lang = call.args.text("lang");
    if (Status allowed = guard_microphone_caller(call.app, call.caller_page); !allowed) {
        call.reply.reject(allowed.error());
        return;
    }
    std::string spoken = build_spoken_text(text);
    // Markdown that cleans to nothing resolves false and queues nothing, so no events follow.
    if (spoken.empty()) {
        call.reply.resolve(false);
        return;
    }
    // An unparsable code falls back to DEFAULT_VOICE_LANGUAGE. HINGLISH is replaced by the default
    // too, since SpeakRequest's lang must not carry it.
    std::string language = parse_language_code(lang).value_or(std::string(DEFAULT_VOICE_LANGUAGE));
    if (language == HINGLISH) language = DEFAULT_VOICE_LANGUAGE;
    speech_output_of(call.app)->send(SpeakRequest{std::move(spoken), std::move(language)}, *voice_of(call.app),
                                     speech_output_services_of(call.app));
    call.reply.resolve(true);
}

void tovan_voice_quiet(CommandCall& call)
{
    if (Status allowed = guard_microphone_caller(call.app, call.caller_page); !allowed) {
        call.reply.reject(allowed.error());
        return;
    }
    // The stop goes through the same channel, so it is handled after any text queued before it.
    stop_speaking(call.app);
    call.reply.resolve(true);
}

} // namespace tovan
