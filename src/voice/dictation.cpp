/*
 * Runs dictation on one background thread fed by a channel of VoiceCommand messages.
 * DictationControl starts that thread with its first command and closes the channel when
 * destroyed. The thread waits for a Start; run_dictation then checks permissions and language,
 * starts the recogniser and microphone, and polls for Stop, Cancel, recogniser results and capture
 * loss until the dictation finishes. Recogniser and capture callbacks post back into the same
 * channel tagged with the dictation's number, so results from an earlier dictation are ignored.
 * Between dictations drain discards stale commands.
 */
#include "voice/dictation.h"

#include <deque>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "voice/voice_access.h"

namespace tovan {

// Example: finals "hello" and "world" with partial "ag" give "hello world ag"; with nothing heard
// the result is empty.
std::string joined_transcript(const Dictation& dictation)
{
    std::string text;
    for (const std::string& piece : dictation.finals) {
        if (!text.empty()) text += ' ';
        text += piece;
    }
    if (!dictation.partial.empty()) {
        if (!text.empty()) text += ' ';
        text += dictation.partial;
    }
    return text;
}

VoiceEvent finish_dictation(Dictation& dictation, bool send)
{
    dictation.finished = true;
    return dictation_done(dictation.source, joined_transcript(dictation), send);
}

std::optional<VoiceEvent> check_release_quiet(Dictation& dictation, Instant now)
{
    if (!dictation.released_at || dictation.finished) return std::nullopt;
    // With no partial pending nothing more is awaited, so the release ends the dictation at once.
    if (dictation.partial.empty()) return finish_dictation(dictation, dictation.send);
    // A clock reading earlier than the release counts as not yet quiet. Example: released at 10.0
    // s with "wor" pending, a poll at 10.5 s gives nothing and one at 10.9 s gives done.
    if (now < *dictation.released_at || now - *dictation.released_at < DICTATION_QUIET) return std::nullopt;
    return finish_dictation(dictation, dictation.send);
}

namespace {

// The system objects of the running dictation.
class AudioSession {
public:
    AudioSession(std::shared_ptr<Recognition> recognition, std::unique_ptr<CaptureStream> capture)
        : m_recognition(std::move(recognition)), m_capture(std::move(capture))
    {}
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;
    // Destroying the session, as when run_dictation returns on a closed channel, still stops the
    // microphone and cancels recognition.
    ~AudioSession() { finish(); }

    // The audio stops once; the recogniser is told that no more comes.
    void stop_audio_capture()
    {
        // m_active makes repeat calls no-ops, so the time limit, Stop, capture loss and finish can
        // each call this.
        if (!m_active) return;
        m_active = false;
        m_capture->stop();
        m_recognition->end_audio();
    }

    void finish()
    {
        stop_audio_capture();
        if (!m_cancelled) {
            m_cancelled = true;
            m_recognition->cancel();
        }
    }

private:
    std::shared_ptr<Recognition> m_recognition;
    std::unique_ptr<CaptureStream> m_capture;
    bool m_active = true;
    bool m_cancelled = false;
};

class DictationThread {
public:
    explicit DictationThread(DictationContext context) : m_context(std::move(context)) {}

    void run()
    {
        std::optional<StartCommand> next;
        for (;;) {
            std::optional<VoiceCommand> command;
            // A Start kept by drain is handled before anything new is read from the channel.
            if (next)
                command = VoiceCommand(*std::exchange(next, std::nullopt));
            else
                command = m_context.commands.receive();
            if (!command) return; // closed
            auto* start = std::get_if<StartCommand>(&*command);
            // Outside a dictation, Stop, Cancel and leftover Heard or CaptureLost commands are
            // ignored.
            if (start == nullptr) continue;
            if (!run_dictation(*start)) return;
            next = drain();
        }
    }

private:
    void emit(VoiceEvent event) { m_context.events->emit(std::move(event)); }

    void emit_error(std::string_view code, VoiceSource source)
    {
        emit(voice_error_event(code, source, voice_error_sentence(code)));
    }

    // The start checks, in order; the code of the first that fails.
    std::optional<std::string_view> start_check(std::string_view lang, std::optional<std::string>& locale)
    {
        const DictationServices& services = m_context.services;
        MicPermission microphone = microphone_permission(services);
        SpeechAuthorization speech = speech_authorization(services);
        // A refused microphone, or any speech state other than not-determined or authorized, is
        // reported as the microphone being off, before any prompt is shown.
        if (microphone == MicPermission::Refused ||
            (speech != SpeechAuthorization::NotDetermined && speech != SpeechAuthorization::Authorized))
            return MIC_OFF_CODE;
        // Either permission still open triggers the system prompts and ends this Start with
        // ASK_CODE; a later Start runs the checks again.
        if (microphone == MicPermission::NotAsked || speech == SpeechAuthorization::NotDetermined) {
            request_voice_permissions(services, m_context.prompt_open);
            return ASK_CODE;
        }
        if (!has_input_device(services)) return NO_MIC_CODE;
        locale = find_recognizer_locale(services, lang);
        if (!locale) return NO_LANGUAGE_CODE;
        // Raised before the on-device check, so the counter also advances for a Start that fails
        // it; each recogniser started gets a number that no earlier callback carries.
        ++m_number;
        // An unknown on-device answer counts as unsupported, so only on-device recognition is ever
        // started.
        if (!services.speech_recognizer->supports_on_device(*locale).value_or(false)) return NO_LANGUAGE_CODE;
        return std::nullopt;
    }

    // Recogniser first, so that it can load while the first words are already captured.
    std::unique_ptr<AudioSession> start_audio(const std::string& locale)
    {
        const DictationServices& services = m_context.services;
        Channel<VoiceCommand> commands = m_context.commands;
        std::uint64_t number = m_number;
        // The callbacks hold copies of the channel and of this dictation's number, so a result
        // that arrives after a later Start still carries its old number.
        auto recognition =
            services.speech_recognizer->start(locale, [commands, number](RecognitionResult result) mutable {
                (void)commands.send(HeardCommand{number, std::move(result.text), result.is_final});
            });
        if (!recognition) {
            log_line(LogLevel::Error, log_prefix::voice, "recognizer failed: " + recognition.error());
            return nullptr;
        }
        std::shared_ptr<Recognition> session = std::move(recognition).value();
        // Samples go straight into the recognition, which the lambda keeps alive through its
        // shared_ptr, rather than through the channel.
        auto capture = services.audio_capture->start(
            [session](std::span<const std::int16_t> samples) { session->append_audio(samples); },
            [commands, number](std::string error) mutable {
                (void)commands.send(CaptureLostCommand{number, std::move(error)});
            });
        if (!capture) {
            log_line(LogLevel::Error, log_prefix::voice, "audio capture failed: " + capture.error());
            session->cancel();
            return nullptr;
        }
        return std::make_unique<AudioSession>(std::move(session), std::move(capture).value());
    }

    // False when the channel closed.
    bool run_dictation(const StartCommand& start)
    {
        std::optional<std::string> locale;
        // A failed check or start reports its code and returns true: only a closed channel ends
        // the thread.
        if (std::optional<std::string_view> code = start_check(start.lang, locale)) {
            emit_error(*code, start.source);
            return true;
        }
        std::unique_ptr<AudioSession> audio = start_audio(*locale);
        if (!audio) {
            emit_error(FAILED_CODE, start.source);
            return true;
        }
        log_line(LogLevel::Info, log_prefix::voice, "listening locale=" + *locale + " on-device=required");
        Dictation dictation;
        dictation.source = start.source;
        Clock& clock = *m_context.clock;
        Instant started_at = clock.now();
        emit(dictation_started(start.source));

        while (!dictation.finished) {
            std::optional<VoiceCommand> command;
            // Stops and Cancels that drain kept for this Start are handled first, in the order
            // they were sent.
            if (!m_sent_after_start.empty()) {
                command = std::move(m_sent_after_start.front());
                m_sent_after_start.pop_front();
            } else {
                // Waiting at most DICTATION_POLL means the time limit and the quiet rule are
                // checked on every empty poll.
                command = m_context.commands.receive_until(clock, clock.now() + DICTATION_POLL);
            }
            Instant now = clock.now();
            std::optional<VoiceEvent> done;
            if (!command) {
                // Returning here destroys the session, which stops the microphone and cancels
                // recognition.
                if (m_context.commands.closed()) return false;
                // After 120 s without a release the dictation is released as if stopped, but its
                // text is never sent.
                if (!dictation.released_at && now - started_at >= DICTATION_LIMIT) {
                    audio->stop_audio_capture();
                    dictation.released_at = now;
                    dictation.send = false;
                }
                done = check_release_quiet(dictation, now);
            } else if (auto* stop = std::get_if<StopCommand>(&*command)) {
                audio->stop_audio_capture();
                // Only the first Stop sets the release and its send flag; later Stops only repeat
                // the no-op audio stop.
                if (!dictation.released_at) {
                    dictation.released_at = now;
                    dictation.send = stop->send;
                    done = check_release_quiet(dictation, now);
                }
            } else if (std::holds_alternative<CancelCommand>(*command)) {
                dictation.finished = true;
                emit(dictation_cancelled(dictation.source));
            } else if (auto* heard = std::get_if<HeardCommand>(&*command)) {
                // Results with an older number belong to a dictation that has already ended.
                if (heard->number == m_number) done = on_heard(dictation, *heard);
            } else if (auto* lost = std::get_if<CaptureLostCommand>(&*command)) {
                // Ends the dictation as a failed recogniser does: with what was heard, not sent,
                // or "failed". After the release the recogniser has all the audio it would get.
                if (lost->number == m_number && !dictation.released_at) {
                    log_line(LogLevel::Error, log_prefix::voice, "audio capture lost: " + lost->error);
                    audio->stop_audio_capture();
                    done = on_heard(dictation, HeardCommand{m_number, std::nullopt, false});
                }
            }
            // Each pass emits at most one event; a Start received while this dictation runs
            // matches no branch and is dropped.
            if (done) emit(std::move(*done));
        }
        audio->finish();
        return true;
    }

    std::optional<VoiceEvent> on_heard(Dictation& dictation, const HeardCommand& heard)
    {
        bool released = dictation.released_at.has_value();
        // No text means the recogniser failed: after a release the transcript is delivered with
        // the release's send flag, before it anything heard is delivered unsent, and with nothing
        // heard the dictation ends as failed.
        if (!heard.text) {
            if (released) return finish_dictation(dictation, dictation.send);
            if (!joined_transcript(dictation).empty()) return finish_dictation(dictation, false);
            dictation.finished = true;
            return voice_error_event(FAILED_CODE, dictation.source, voice_error_sentence(FAILED_CODE));
        }
        std::string piece(trim_white_space(*heard.text));
        if (heard.is_final) {
            if (!piece.empty()) dictation.finals.push_back(std::move(piece));
            dictation.partial.clear();
            // After the release a final ends the dictation at once with the release's send flag.
            if (released) return finish_dictation(dictation, dictation.send);
        } else {
            dictation.partial = std::move(piece);
            // After the release a non-empty partial waits for its final, or for
            // check_release_quiet to end it 900 ms after the release.
            if (released) {
                if (dictation.partial.empty()) return finish_dictation(dictation, dictation.send);
                return std::nullopt;
            }
        }
        return dictation_heard(dictation.source, joined_transcript(dictation));
    }

    // Drops what queued up during the dictation; only the last waiting Start is kept, with the
    // Stops and Cancels sent after it: they belong to the dictation it starts (a quick tap is a
    // Start and a Cancel), which would otherwise keep the microphone until the time limit.
    std::optional<StartCommand> drain()
    {
        std::optional<StartCommand> last;
        // Example: a queue of Stop, Start A, Cancel, Start B, Stop(send) returns Start B with
        // Stop(send) kept; the first Stop and A's Cancel are dropped.
        m_sent_after_start.clear();
        while (std::optional<VoiceCommand> command = m_context.commands.try_receive()) {
            if (auto* start = std::get_if<StartCommand>(&*command)) {
                last = std::move(*start);
                m_sent_after_start.clear();
            } else if (last && !std::holds_alternative<HeardCommand>(*command) &&
                       !std::holds_alternative<CaptureLostCommand>(*command)) {
                m_sent_after_start.push_back(std::move(*command));
            }
        }
        return last;
    }

    DictationContext m_context;
    // Handled by the dictation of the Start that drain kept, before anything newer.
    std::deque<VoiceCommand> m_sent_after_start;
    // Starts at 0 and is raised only by start_check; HeardCommand and CaptureLostCommand must
    // match it to count.
    std::uint64_t m_number = 0;
};

} // namespace

void dictation_loop(DictationContext context) { DictationThread(std::move(context)).run(); }

DictationControl::~DictationControl() { m_commands.close(); }

void DictationControl::send(VoiceCommand command, const Voice& voice, DictationServices services)
{
    // Only the first send starts the thread, so the clock, emitter and services given then are
    // used for the thread's whole life; services passed to later sends are not used.
    std::call_once(m_started, [&] {
        DictationContext context{&voice.clock(), voice.emitter(), std::move(services), m_prompt_open, m_commands};
        voice.thread_starter()("tovan-dictation",
                               [context = std::move(context)]() mutable { dictation_loop(std::move(context)); });
    });
    (void)m_commands.send(std::move(command));
}

std::shared_ptr<DictationControl> dictation_of(const AppHandle& app)
{
    return app.state_or_default<DictationControl>();
}

void setup_dictation(const AppHandle& app, DictationServices services)
{
    app.manage<DictationServices>(std::move(services));
}

DictationServices dictation_services_of(const AppHandle& app)
{
    std::shared_ptr<DictationServices> services = app.try_state<DictationServices>();
    return services ? *services : DictationServices{};
}

void send_voice_command(const AppHandle& app, VoiceCommand command)
{
    // The services are looked up on every send, but only the first send's copy reaches the thread.
    dictation_of(app)->send(std::move(command), *voice_of(app), dictation_services_of(app));
}

void start_listening(const AppHandle& app, std::string_view lang, VoiceSource source)
{
    send_voice_command(app, StartCommand{source, std::string(lang)});
}

} // namespace tovan
