// The voice services that Linux answers without a sound or speech component: permissions (the
// desktop has none per application) and the desktop's settings.

#include <cstdlib>
#include <string>

#include "platform/linux/linux_platform.h"
#include "platform/system_tool.h"

namespace tovan {
namespace {

// Linux asks nobody for the microphone or for speech recognition: both are always allowed and
// no prompt ever opens.
class OpenVoicePermissions final : public VoicePermissions {
public:
    MicPermission microphone_permission() override { return MicPermission::Granted; }
    SpeechAuthorization speech_authorization() override { return SpeechAuthorization::Authorized; }
    void request_microphone(std::function<void(bool)> answer) override { answer(true); }
    void request_speech(std::function<void(SpeechAuthorization)> answer) override
    {
        answer(SpeechAuthorization::Authorized);
    }
};

// Every pane opens the desktop's sound settings, where it knows the desktop.
class DesktopSettingsOpener final : public SettingsOpener {
public:
    Status open(SettingsPane) override
    {
        const char* value = std::getenv("XDG_CURRENT_DESKTOP");
        std::string desktop = value ? value : "";
        Result<pid_t> started = fail("no sound settings known for this desktop");
        if (desktop.find("GNOME") != std::string::npos)
            started = start_detached_tool("gnome-control-center", {"sound"});
        else if (desktop.find("KDE") != std::string::npos)
            started = start_detached_tool("systemsettings", {"kcm_pulseaudio"});
        if (!started) return fail(started.error());
        return {};
    }
};

} // namespace

std::shared_ptr<VoicePermissions> make_open_voice_permissions() { return std::make_shared<OpenVoicePermissions>(); }

std::shared_ptr<SettingsOpener> make_desktop_settings_opener() { return std::make_shared<DesktopSettingsOpener>(); }

} // namespace tovan
