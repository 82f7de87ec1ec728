#pragma once

// The desktop services that features call beyond the framework, as one set. The program builds
// the desktop's implementations (platform/linux/linux_platform.h) and, before its windows exist,
// hands each feature the services it uses, at the feature's setup; tests hand out fakes
// (platform/fake/). A feature given no service answers as it would when the desktop has no such
// service.

#include <memory>

#include "platform/appearance.h"
#include "platform/audio_capture.h"
#include "platform/folder_picker.h"
#include "platform/local_auth.h"
#include "platform/notification_centre.h"
#include "base/http_download.h"
#include "platform/settings_opener.h"
#include "platform/speech_recognizer.h"
#include "platform/speech_synthesis.h"
#include "platform/voice_permissions.h"
#include "platform/key_monitor.h"
#include "platform/dock.h"
#include "platform/folder_picker.h"
#include "platform/local_auth.h"
#include "platform/notification_centre.h"
#include "platform/login_item.h"

namespace tovan {

struct PlatformServices {
    std::shared_ptr<Appearance> appearance;
    std::shared_ptr<FolderPicker> folder_picker;
    std::shared_ptr<LocalAuthentication> local_auth;
    std::shared_ptr<NotificationCentre> notification_centre;
    std::shared_ptr<SpeechRecognizer> speech_recognizer;
    std::shared_ptr<AudioCapture> audio_capture;
    std::shared_ptr<VoicePermissions> voice_permissions;
    std::shared_ptr<SpeechSynthesizer> speech_synthesizer;
    std::shared_ptr<AudioPlayback> audio_playback;
    std::shared_ptr<SettingsOpener> settings_opener;
    std::shared_ptr<HttpDownloader> http_downloader;
    std::shared_ptr<KeyMonitor> key_monitor;
    std::shared_ptr<Dock> dock;
    std::shared_ptr<LoginItem> login_item;
};

} // namespace tovan
