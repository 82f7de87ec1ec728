#pragma once

// The desktop services on Linux, built on GTK 3. They need GTK to be initialised on the main
// thread (the GTK framework backend does that) and are used there only.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/linux/curl_downloader.h"
#include "platform/platform.h"

namespace tovan {

// Appearance: GTK's dark-theme preference, which the framework's window theme operation sets
// for the whole application, and the GTK theme the windows are drawn with. GTK always holds a
// preference, so the requested appearance is never "none" here.
std::shared_ptr<Appearance> make_gtk_appearance();

// The GTK folder chooser dialog, shown without a parent and not blocking the main loop.
std::shared_ptr<FolderPicker> make_gtk_folder_picker();

// Local authentication through polkit: every prompt asks the authority on the system bus about
// `action_id` for this process, with user interaction allowed. The method is "password" when an
// authority answers within 3 s, "none" when there is no system bus or no authority on it
// (neither running nor startable), and a failure otherwise. Where the authority does not take
// the reason from this process (any user but root), the reason shows in a small window of the
// process's own while the prompt is open.
std::shared_ptr<LocalAuthentication> make_polkit_local_authentication(std::string action_id);

// The freedesktop notification server on the session bus: usable while a server owns its name
// or the bus can start one on demand (the first call then starts it); decision notifications
// carry their buttons as actions, and the server's ActionInvoked signal reaches the response
// handler on the main thread. A body goes as the page's text, escaped for a server that reads
// markup in it. The process's application name is the notifications' sender.
std::shared_ptr<NotificationCentre> make_freedesktop_notification_centre();

// The polkit action of decision checks, as the installed policy file names it.
inline constexpr std::string_view POLKIT_CONFIRM_ACTION = TOVAN_POLKIT_CONFIRM_ACTION;
// The voice services: pocketsphinx with the models of `model_folder`, capture and playback
// through the PulseAudio client library, espeak-ng rendering in memory, the desktop's sound
// settings, and permissions that Linux does not have (always granted). They need
// no GTK and may be used from any thread.
std::shared_ptr<SpeechRecognizer> make_pocketsphinx_recognizer(std::filesystem::path model_folder);
// pocketsphinx's own model folder, as this build found it.
std::filesystem::path pocketsphinx_model_folder();
std::shared_ptr<AudioCapture> make_pulse_audio_capture();
std::shared_ptr<AudioPlayback> make_pulse_audio_playback();
std::shared_ptr<SpeechSynthesizer> make_espeak_synthesizer();
std::shared_ptr<VoicePermissions> make_open_voice_permissions();
std::shared_ptr<SettingsOpener> make_desktop_settings_opener();
// The keyboard monitors: Linux programs never see the Fn key, so the trust question answers false
// and no monitor is installed.
std::shared_ptr<KeyMonitor> make_linux_key_monitor();
// The Dock: Linux launchers take their entries from the desktop entry, so the lookup of the
// application delegate says so and nothing is added.
std::shared_ptr<Dock> make_desktop_entry_dock();

// The login item as an XDG autostart entry for the running program.
std::shared_ptr<LoginItem> make_autostart_login_item();

PlatformServices linux_platform_services();

} // namespace tovan
