#pragma once

// The desktop services on Linux, built on GTK 3. They need GTK to be initialised on the main
// thread (the GTK framework backend does that) and are used there only.

#include <filesystem>
#include <memory>

#include "platform/platform.h"

namespace tovan {

// Appearance: GTK's dark-theme preference, which the framework's window theme operation sets
// for the whole application, and the GTK theme the windows are drawn with. GTK always holds a
// preference, so the requested appearance is never "none" here.
std::shared_ptr<Appearance> make_gtk_appearance();

// The GTK folder chooser dialog, shown without a parent and not blocking the main loop.
std::shared_ptr<FolderPicker> make_gtk_folder_picker();

// The voice services: pocketsphinx with the models of `model_folder`, capture and playback
// through the PulseAudio client library, espeak-ng rendering in memory, libcurl downloads, the
// desktop's sound settings, and permissions that Linux does not have (always granted). They need
// no GTK and may be used from any thread.
std::shared_ptr<SpeechRecognizer> make_pocketsphinx_recognizer(std::filesystem::path model_folder);
// pocketsphinx's own model folder, as this build found it.
std::filesystem::path pocketsphinx_model_folder();
std::shared_ptr<AudioCapture> make_pulse_audio_capture();
std::shared_ptr<AudioPlayback> make_pulse_audio_playback();
std::shared_ptr<SpeechSynthesizer> make_espeak_synthesizer();
std::shared_ptr<HttpDownloader> make_curl_downloader();
std::shared_ptr<VoicePermissions> make_open_voice_permissions();
std::shared_ptr<SettingsOpener> make_desktop_settings_opener();

PlatformServices linux_platform_services();

} // namespace tovan
