/*
 * Implements the voice commands the Studio page calls and the push-to-talk listener. Each command
 * first checks, through guarded, that its caller may use the microphone and rejects the reply
 * otherwise. It then sends a command to the dictation thread, stores settings, opens a settings
 * pane, or builds the voice-state report. voice_state_task assembles that report from the
 * permission, device and locale answers, the download progress and the system voice.
 * voice_state_json writes it with its keys in a fixed order. tovan_voice_state runs the task in
 * the blocking pool and gives up after STATE_LIMIT.
 */
#include "voice/voice_commands.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/url.h"
#include "shell/callers.h"
#include "shell/main_window.h"
#include "speech_downloads/speech_downloads.h"
#include "speech_output/speech_output.h"
#include "voice/dictation.h"
#include "voice/voice_access.h"

namespace tovan {
namespace {

// The label of the default panel shortcut, for an application without the key hub.
constexpr std::string_view DEFAULT_SHORTCUT_LABEL = "⌃⌥Z";
// How long tovan_voice_state waits for its system queries.
constexpr std::chrono::seconds STATE_LIMIT{30};

// Pairs a settings pane with its system settings address; tovan_voice_settings searches the table
// below by pane.
struct PaneAddress {
    SettingsPane pane;
    std::string_view address;
};

constexpr PaneAddress PANE_ADDRESSES[] = {
    {SettingsPane::Voices, "x-apple.systempreferences:com.apple.Accessibility-Settings.extension?SpokenContent"},
    {SettingsPane::SpeechRecognition,
     "x-apple.systempreferences:com.apple.preference.security?Privacy_SpeechRecognition"},
    {SettingsPane::Microphone, "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
};

// Any settled answer other than Authorized counts as a refusal; NotDetermined can still be asked,
// so it does not.
bool refuses_speech(SpeechAuthorization speech)
{
    return speech != SpeechAuthorization::NotDetermined && speech != SpeechAuthorization::Authorized;
}

// The order of the checks decides which problem the page hears first. A refusal outranks a missing
// locale, which outranks an unanswered prompt, which outranks a missing device. For example, a
// refused microphone with no input device gives "mic-off", and granted permissions with a locale
// but no device give "no-mic".
std::string_view stt_of(MicPermission microphone, SpeechAuthorization speech, bool has_locale, bool has_device)
{
    if (microphone == MicPermission::Refused || refuses_speech(speech)) return "mic-off";
    if (!has_locale) return "no-language";
    if (microphone == MicPermission::NotAsked || speech == SpeechAuthorization::NotDetermined) return "ask";
    if (!has_device) return "no-mic";
    return "ready";
}

void shortcut_fields(VoiceState& state, std::string_view label, PushKeyReadiness keys)
{
    // With both keys ready and the label "⌃⌥Z", the text is "Fn or ⌃⌥Z", and with an empty label
    // it is just "Fn". A working Fn key makes shortcut_ready true, while the shortcut alone counts
    // as ready only when it has a label to show.
    if (keys.shortcut_works && keys.fn_works) {
        state.shortcut = label.empty() ? std::string("Fn") : "Fn or " + std::string(label);
        state.shortcut_ready = true;
    } else if (keys.shortcut_works) {
        state.shortcut = label;
        state.shortcut_ready = !label.empty();
    } else if (keys.fn_works) {
        state.shortcut = "Fn";
        state.shortcut_ready = true;
    } else {
        state.shortcut = label;
        state.shortcut_ready = false;
    }
}

bool guarded(CommandCall& call)
{
    // The rejection carries the guard's own error text to the page.
    if (Status allowed = guard_microphone_caller(call.app, call.caller_page); !allowed) {
        call.reply.reject(allowed.error());
        return false;
    }
    return true;
}

} // namespace

std::string voice_state_json(const VoiceState& state)
{
    // An absent percentage becomes JSON null rather than being left out, so the page always finds
    // both percentage keys.
    auto pct = [](std::optional<std::uint8_t> value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
    };
    // ordered_json keeps the keys in the order they are written below, which is the order the page
    // receives.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["stt"] = state.stt;
    json["recognizer"] = state.recognizer;
    json["modelMb"] = state.model_mb;
    json["modelReady"] = state.model_ready;
    json["modelPct"] = pct(state.model_pct);
    json["whisper"] = state.whisper;
    json["voice"] = state.voice;
    json["voiceMb"] = state.voice_mb;
    json["voicePct"] = pct(state.voice_pct);
    json["tts"] = state.tts;
    json["shortcut"] = state.shortcut;
    json["shortcutReady"] = state.shortcut_ready;
    json["engine"] = state.engine;
    return to_json_text(json);
}

VoiceState voice_state_task(const DictationServices& services, SpeechSynthesizer* synthesizer,
                            const SpeechDownloads& downloads, std::string_view lang, std::string_view label,
                            PushKeyReadiness keys)
{
    VoiceState state;
    shortcut_fields(state, label, keys);
    MicPermission microphone = microphone_permission(services);
    SpeechAuthorization speech = speech_authorization(services);
    bool device = has_input_device(services);
    // Only whether some locale serves lang matters for the report; which locale it is does not.
    bool locale = find_recognizer_locale(services, lang).has_value();
    state.stt = stt_of(microphone, speech, locale, device);

    state.model_ready = speech_model_ready(downloads);
    const SpeechDownloadState& model = downloads.model_download();
    const SpeechDownloadState& voice = downloads.voice_download();
    // A percentage is reported only while its download runs; otherwise the field stays empty and
    // serializes as null.
    if (model.downloading.load()) state.model_pct = model.pct.load();
    if (voice.downloading.load()) state.voice_pct = voice.pct.load();

    // For HINGLISH the system voice is looked up under DEFAULT_VOICE_LANGUAGE; any other code is
    // looked up as it stands.
    std::string_view spoken = lang == HINGLISH ? DEFAULT_VOICE_LANGUAGE : lang;
    state.voice = system_voice_for(synthesizer, spoken) ? "system" : "none";

    log_line(LogLevel::Info, log_prefix::voice,
             "state stt=" + state.stt + " tts=" + (state.tts ? "true" : "false") + " shortcut=" + state.shortcut +
                 " shortcut_ready=" + (state.shortcut_ready ? "true" : "false") + " engine=" + state.engine);
    return state;
}

SettingsPane voice_settings_pane(const std::optional<std::string>& page, MicPermission microphone,
                                 SpeechAuthorization speech)
{
    // An explicit "voices" page takes precedence. Otherwise the speech-recognition pane is chosen
    // only when speech is refused and the microphone is not, so a refused microphone, or nothing
    // refused, leads to the microphone pane.
    if (page && *page == "voices") return SettingsPane::Voices;
    if (refuses_speech(speech) && microphone != MicPermission::Refused) return SettingsPane::SpeechRecognition;
    return SettingsPane::Microphone;
}

void on_push_to_talk(const AppHandle& app, KeyPhase phase)
{
    // The settings are read once per key phase, so settings stored during a press take effect at
    // the next phase.
    VoiceSettings settings = voice_settings_snapshot(app);
    switch (phase) {
    case KeyPhase::Down:
        // Down while not ready starts nothing; explaining is left to the Hold branch.
        if (settings.ready) {
            // An answer being read aloud is stopped before listening starts, here and in
            // tovan_voice_start.
            stop_speaking(app);
            start_listening(app, settings.lang, VoiceSource::Shortcut);
        }
        return;
    case KeyPhase::Hold:
        // The hold timer's thread needs none of the window's answers; the "explain" below is
        // queued behind the window's requests, so the page sees the window shown first.
        run_on_main_thread_without_waiting(app, [app] { show_main_window(app); });
        if (!settings.ready) emit_voice_event(app, explain_event());
        return;
    case KeyPhase::HoldEnd:
        // Releasing a held key ends the dictation with send set to true.
        send_voice_command(app, StopCommand{true});
        return;
    case KeyPhase::Tap:
    // Tap and Cancel fall through to the CancelCommand after the switch.
    case KeyPhase::Cancel:
        break;
    }
    send_voice_command(app, CancelCommand{});
}

// The listener keeps its own moved-in copy of the handle, so it does not depend on the caller's.
KeyCallback make_push_to_talk_listener(AppHandle app)
{
    return make_key_callback([app = std::move(app)](KeyPhase phase) { on_push_to_talk(app, phase); });
}

void tovan_voice_start(CommandCall& call)
{
    const std::string& lang = call.args.text("lang");
    if (!guarded(call)) return;
    // Only "hinglish", two lowercase letters, or the form "en-IN" pass; anything else is rejected
    // with NOT_A_LANGUAGE.
    std::optional<std::string> code = parse_language_code(lang);
    if (!code) {
        call.reply.reject(std::string(NOT_A_LANGUAGE));
        return;
    }
    stop_speaking(call.app);
    start_listening(call.app, *code, VoiceSource::Button);
    call.reply.resolve(true);
}

void tovan_voice_stop(CommandCall& call)
{
    bool send = call.args.boolean("send");
    if (!guarded(call)) return;
    send_voice_command(call.app, StopCommand{send});
    call.reply.resolve(true);
}

void tovan_voice_cancel(CommandCall& call)
{
    if (!guarded(call)) return;
    send_voice_command(call.app, CancelCommand{});
    call.reply.resolve(true);
}

void tovan_voice_config(CommandCall& call)
{
    const std::string& lang = call.args.text("lang");
    bool ready = call.args.boolean("ready");
    std::optional<bool> whisper_english = call.args.optional_boolean("whisperEnglish");
    if (!guarded(call)) return;
    std::optional<std::string> code = parse_language_code(lang);
    if (!code) {
        call.reply.reject(std::string(NOT_A_LANGUAGE));
        return;
    }
    std::shared_ptr<Voice> voice = voice_of(call.app);
    // When the page leaves out whisperEnglish, the previously stored value is kept. Before any
    // settings were stored, the default VoiceSettings value is used.
    bool kept_whisper = voice->stored_settings().value_or(VoiceSettings{}).whisper_english;
    voice->store_settings(VoiceSettings{*code, ready, whisper_english.value_or(kept_whisper)});
    // Permissions are requested only when the page marks voice as ready, so storing a not-ready
    // configuration opens no prompt.
    if (ready)
        request_voice_permissions(dictation_services_of(call.app), dictation_of(call.app)->permission_prompt_open());
    call.reply.resolve(true);
}

void tovan_voice_settings(CommandCall& call)
{
    const std::optional<std::string>& page = call.args.optional_text("page");
    if (!guarded(call)) return;
    DictationServices services = dictation_services_of(call.app);
    SettingsPane pane = voice_settings_pane(page, microphone_permission(services), speech_authorization(services));
    // The chosen pane's address is parsed first, and a parse error rejects the call before
    // anything is opened.
    for (const PaneAddress& entry : PANE_ADDRESSES) {
        if (entry.pane != pane) continue;
        if (Result<Url> address = parse_url(entry.address); !address) {
            call.reply.reject(address.error());
            return;
        }
    }
    // A pane that does not open is not the page's concern.
    if (services.settings_opener) {
        if (Status opened = services.settings_opener->open(pane); !opened) {
            log_line(LogLevel::Warning, log_prefix::voice, "no settings to open: " + opened.error());
        }
    }
    call.reply.resolve(true);
}

void tovan_voice_state(CommandCall& call)
{
    const std::optional<std::string>& asked = call.args.optional_text("lang");
    if (!guarded(call)) return;
    std::string lang;
    // A missing or malformed lang falls back to the stored settings' language instead of failing
    // the call.
    if (asked && parse_language_code(*asked))
        lang = *asked;
    else
        lang = voice_settings_snapshot(call.app).lang;

    // Without a shortcut hub, the default label is shown and both keys count as not working, so
    // shortcut_ready ends false.
    std::string label(DEFAULT_SHORTCUT_LABEL);
    PushKeyReadiness keys;
    if (std::shared_ptr<ShortcutHub> hub = call.app.try_state<ShortcutHub>()) {
        label = hub->panel_shortcut().label;
        keys.shortcut_works = hub->key_status(PushKey::PanelShortcut) == KeyStatus::Ready;
        keys.fn_works = hub->key_status(PushKey::Fn) == KeyStatus::Ready;
    }
    DictationServices services = dictation_services_of(call.app);
    std::shared_ptr<SpeechSynthesizer> synthesizer = speech_output_services_of(call.app).synthesizer;
    std::shared_ptr<SpeechDownloads> downloads = speech_downloads_of(call.app);
    // The task captures only copies and shared pointers, so it keeps what it reads alive even if
    // the wait below gives up.
    auto task = call.app.spawn_blocking([services, synthesizer, downloads, lang, label, keys] {
        return voice_state_json(voice_state_task(services, synthesizer.get(), *downloads, lang, label, keys));
    });
    // On timeout the reply is rejected while the task may still be running in the pool.
    std::optional<Result<std::string>> state = task.wait_for(STATE_LIMIT);
    if (!state) {
        call.reply.reject("The voice state took too long to read.");
        return;
    }
    // An error from the task itself is passed to the page as the rejection.
    if (!*state) {
        call.reply.reject(state->error());
        return;
    }
    // Parsed in order, so that the page receives the keys in the order they were written.
    call.reply.resolve(nlohmann::ordered_json::parse(**state));
}

} // namespace tovan
