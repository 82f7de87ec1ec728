#pragma once

// The voice features' face towards the Studio page and the push-to-talk keys: the commands that
// start, stop and cancel a dictation, store the voice settings, open the desktop's settings and
// report the voice state, and the "voice" key listener through which the panel shortcut and the
// Fn key drive dictation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/command.h"
#include "framework/command_args.h"
#include "platform/speech_synthesis.h"
#include "voice/voice_access.h"
#include "shortcuts/shortcut_hub.h"

namespace tovan {

class SpeechDownloads;

inline constexpr std::string_view NOT_A_LANGUAGE = "That isn't a language Tovan knows.";

// What tovan_voice_state answers; the JSON keys are the field names.
struct VoiceState {
    std::string stt;
    std::string recognizer = "system";
    std::uint64_t model_mb = 191;
    bool model_ready = false;
    std::optional<std::uint8_t> model_pct;
    bool whisper = true;
    std::string voice;
    std::uint64_t voice_mb = 176;
    std::optional<std::uint8_t> voice_pct;
    bool tts = true;
    std::string shortcut;
    bool shortcut_ready = false;
    std::string engine = "mac";
};

std::string voice_state_json(const VoiceState& state);

// The push-to-talk keys as the report shows them.
struct PushKeyReadiness {
    bool shortcut_works = false; // the panel shortcut's status is Ready
    bool fn_works = false;       // the Fn key's status is Ready
};

// The report for `lang` (already checked). Asks the platform; runs in the blocking pool.
VoiceState voice_state_task(const DictationServices& services, SpeechSynthesizer* synthesizer,
                            const SpeechDownloads& downloads, std::string_view lang, std::string_view label,
                            PushKeyReadiness keys);

// The "voice" key listener: Down starts a dictation when voice input is ready, Hold brings the
// main window forward (and asks the page to explain when not ready), HoldEnd stops it with send,
// Tap and Cancel abandon it. Any thread.
void on_push_to_talk(const AppHandle& app, KeyPhase phase);
KeyCallback make_push_to_talk_listener(AppHandle app);

// Command bodies.
void tovan_voice_start(CommandCall& call);
void tovan_voice_stop(CommandCall& call);
void tovan_voice_cancel(CommandCall& call);
void tovan_voice_config(CommandCall& call);
void tovan_voice_settings(CommandCall& call);
void tovan_voice_state(CommandCall& call); // a task; its system queries run in the blocking pool
inline constexpr ArgSpec VOICE_START_ARGS[] = {{"lang", ArgType::Text}};
inline constexpr ArgSpec VOICE_STOP_ARGS[] = {{"send", ArgType::Boolean}};
inline constexpr ArgSpec VOICE_CONFIG_ARGS[] = {
    {"lang", ArgType::Text}, {"ready", ArgType::Boolean}, {"whisperEnglish", ArgType::OptionalBoolean}};
inline constexpr ArgSpec VOICE_SETTINGS_ARGS[] = {{"page", ArgType::OptionalText}};
inline constexpr ArgSpec VOICE_STATE_ARGS[] = {{"lang", ArgType::OptionalText}};

// The settings pane for tovan_voice_settings's `page`, from the permissions.
SettingsPane voice_settings_pane(const std::optional<std::string>& page, MicPermission microphone,
                                 SpeechAuthorization speech);

} // namespace tovan
