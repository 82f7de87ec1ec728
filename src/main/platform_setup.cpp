/*
 * Hands each feature its share of the desktop services, making one setup call per feature in a
 * fixed order. Dictation and speech output each get the few services they use, bundled into
 * structs of their own, so no feature receives the whole set.
 */
#include "main/platform_setup.h"

#include "confirm/decision_check.h"
#include "dock/dock_menu.h"
#include "dock/tray.h"
#include "main/folder_picker.h"
#include "notify/notification_status.h"
#include "shortcuts/fn_keys.h"
#include "speech_downloads/speech_downloads.h"
#include "speech_output/speech_output.h"
#include "voice/dictation.h"
#include "window_style/window_theme.h"

namespace tovan {

void setup_platform_services(const AppHandle& app, const PlatformServices& platform)
{
    setup_window_theme(app, platform.appearance);
    setup_folder_picker(app, platform.folder_picker);
    setup_confirm(app, platform.local_auth);
    setup_notify(app, platform.notification_centre);
    // Dictation takes four services together: recognizer, audio capture, voice permissions and the
    // settings opener.
    setup_dictation(app, DictationServices{platform.speech_recognizer, platform.audio_capture,
                                           platform.voice_permissions, platform.settings_opener});
    setup_speech_output(app, SpeechOutputServices{platform.speech_synthesizer, platform.audio_playback});
    setup_speech_downloads(app, platform.http_downloader);
    setup_fn_keys(app, platform.key_monitor);
    setup_dock_menu(app, platform.dock);
    setup_tray(app, platform.login_item);
}

} // namespace tovan
