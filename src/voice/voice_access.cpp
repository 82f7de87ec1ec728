/*
 * Answers whether dictation can run on this desktop and asks for what is still missing. The
 * permission and device queries treat a missing service as granted, authorized or absent.
 * request_voice_permissions chains the prompts: the microphone is asked first, and only a granted
 * answer leads on to the speech prompt. The shared prompt_open flag is claimed with an atomic
 * exchange and cleared by whichever answer ends the chain. find_recognizer_locale builds an
 * ordered, duplicate-free candidate list from the recogniser's supported locales and returns the
 * first that runs on the device.
 */
#include "voice/voice_access.h"

#include <algorithm>
#include <string>

#include "base/log.h"

namespace tovan {
namespace {

// Cuts the code at its first dash, so "en-IN" gives "en", while a code without a dash, such as
// "hinglish", comes back whole.
std::string_view base_of(std::string_view code)
{
    std::size_t dash = code.find('-');
    return dash == std::string_view::npos ? code : code.substr(0, dash);
}

void request_speech_permission(const std::shared_ptr<VoicePermissions>& permissions,
                               const std::shared_ptr<std::atomic<bool>>& prompt_open)
{
    // The caller has already set prompt_open; when speech was answered before, there is no prompt
    // to wait for, so the flag is cleared at once instead of staying set.
    if (permissions->speech_authorization() != SpeechAuthorization::NotDetermined) {
        prompt_open->store(false);
        return;
    }
    log_line(LogLevel::Info, log_prefix::voice, "asking macOS for speech recognition");
    // The callback holds its own share of the flag, so it can clear it whenever and on whatever
    // thread the answer arrives.
    permissions->request_speech([prompt_open](SpeechAuthorization status) {
        log_line(LogLevel::Info, log_prefix::voice,
                 "speech recognition answer " + std::to_string(static_cast<int>(status)));
        prompt_open->store(false);
    });
}

} // namespace

MicPermission microphone_permission(const DictationServices& services)
{
    // No permissions service means nothing to ask, so it counts as granted; speech below is
    // treated the same way.
    return services.voice_permissions ? services.voice_permissions->microphone_permission() : MicPermission::Granted;
}

SpeechAuthorization speech_authorization(const DictationServices& services)
{
    return services.voice_permissions ? services.voice_permissions->speech_authorization()
                                      : SpeechAuthorization::Authorized;
}

bool has_input_device(const DictationServices& services)
{
    // False without a capture service, so a missing service reads as no device.
    return services.audio_capture && services.audio_capture->has_input_device();
}

void request_voice_permissions(const DictationServices& services, const std::shared_ptr<std::atomic<bool>>& prompt_open)
{
    std::shared_ptr<VoicePermissions> permissions = services.voice_permissions;
    // Without a permissions service no prompt is opened and the flag is left as it was.
    if (!permissions) return;
    MicPermission microphone = permissions->microphone_permission();
    SpeechAuthorization speech = permissions->speech_authorization();
    if (microphone == MicPermission::NotAsked) {
        // exchange sets the flag and returns its old value, so of two concurrent callers only the
        // one that saw false opens a prompt.
        if (prompt_open->exchange(true)) return;
        log_line(LogLevel::Info, log_prefix::voice, "asking macOS for the microphone");
        permissions->request_microphone([permissions, prompt_open](bool granted) {
            log_line(LogLevel::Info, log_prefix::voice,
                     std::string("microphone answer ") + (granted ? "true" : "false"));
            // A refusal ends the chain: speech is not asked and the flag is cleared here.
            if (granted)
                request_speech_permission(permissions, prompt_open);
            else
                prompt_open->store(false);
        });
        // While the microphone is unasked, the speech prompt waits for its answer even when speech
        // is also undetermined.
        return;
    }
    if (speech == SpeechAuthorization::NotDetermined) {
        if (prompt_open->exchange(true)) return;
        request_speech_permission(permissions, prompt_open);
    }
}

void add_locale_candidate(const std::vector<std::string>& supported, std::vector<std::string>& candidates,
                          std::string_view identifier)
{
    bool listed = std::find(supported.begin(), supported.end(), identifier) != supported.end();
    bool taken = std::find(candidates.begin(), candidates.end(), identifier) != candidates.end();
    // Keeps candidates free of duplicates, so a code already added directly is not listed again by
    // a later fallback.
    if (listed && !taken) candidates.emplace_back(identifier);
}

std::optional<std::string> find_recognizer_locale(const DictationServices& services, std::string_view lang)
{
    if (!services.speech_recognizer) return std::nullopt;
    std::vector<std::string> supported = services.speech_recognizer->supported_locales();
    // Identifiers listed with underscores, such as "en_IN", are rewritten with dashes so they
    // compare equal to codes such as "en-IN".
    for (std::string& id : supported) std::replace(id.begin(), id.end(), '_', '-');

    std::string_view base = base_of(lang);
    std::vector<std::string> candidates;
    add_locale_candidate(supported, candidates, lang);
    if (base == "en") add_locale_candidate(supported, candidates, "en-US");
    std::vector<std::string> same_language;
    // Example: lang "en-IN" with supported en_GB, en_US, en_IN gives the candidates en-IN, en-US,
    // then en-GB from the sorted same-language list, since its en-IN and en-US are already taken.
    for (const std::string& id : supported)
        if (id.size() == 5 && base_of(id) == base) same_language.push_back(id);
    std::sort(same_language.begin(), same_language.end());
    for (const std::string& id : same_language) add_locale_candidate(supported, candidates, id);

    for (const std::string& candidate : candidates)
        if (services.speech_recognizer->supports_on_device(candidate).value_or(false)) return candidate;
    return std::nullopt;
}

} // namespace tovan
