#pragma once

// Scripted stand-ins for the desktop services, for tests. Every member may be called from any
// thread; the services' own calls record the thread they ran on, so a test can check that a
// feature used them on the main thread.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/appearance.h"
#include "platform/folder_picker.h"
#include "platform/fake/fake_voice.h"
#include "platform/platform.h"

namespace tovan {

class FakeAppearance final : public Appearance {
public:
    // What `current` answers from now on; at first an appearance with nothing known.
    void set_answer(Result<AppAppearance> answer);

    Result<AppAppearance> current() override;

    std::vector<std::thread::id> calling_threads() const;

private:
    mutable std::mutex m_mutex;
    Result<AppAppearance> m_answer = AppAppearance{};
    std::vector<std::thread::id> m_threads;
};

// Each chooser that opens takes the next scripted answer and closes with it at once; without
// one it stays open until the test answers it with `close_next`.
class FakeFolderPicker final : public FolderPicker {
public:
    void script(FolderPickerOutcome outcome);

    void choose_folder(std::string_view prompt, Done done) override;

    // Closes the chooser that has been open longest with `outcome`, calling its `done` on the
    // calling thread. False when none is open.
    bool close_next(FolderPickerOutcome outcome);
    std::size_t open_count() const;

    std::vector<std::string> prompts() const;
    std::vector<std::thread::id> calling_threads() const;

private:
    mutable std::mutex m_mutex;
    std::deque<FolderPickerOutcome> m_scripted;
    std::deque<Done> m_open;
    std::vector<std::string> m_prompts;
    std::vector<std::thread::id> m_threads;
};

// Fresh fakes of every service, and the same fakes as the managed value to register.
struct FakePlatform {
    std::shared_ptr<FakeAppearance> appearance = std::make_shared<FakeAppearance>();
    std::shared_ptr<FakeFolderPicker> folder_picker = std::make_shared<FakeFolderPicker>();
    std::shared_ptr<FakeSpeechRecognizer> speech_recognizer = std::make_shared<FakeSpeechRecognizer>();
    std::shared_ptr<FakeAudioCapture> audio_capture = std::make_shared<FakeAudioCapture>();
    std::shared_ptr<FakeVoicePermissions> voice_permissions = std::make_shared<FakeVoicePermissions>();
    std::shared_ptr<FakeSpeechSynthesizer> speech_synthesizer = std::make_shared<FakeSpeechSynthesizer>();
    std::shared_ptr<FakeAudioPlayback> audio_playback = std::make_shared<FakeAudioPlayback>();
    std::shared_ptr<FakeSettingsOpener> settings_opener = std::make_shared<FakeSettingsOpener>();
    std::shared_ptr<FakeHttpDownloader> http_downloader = std::make_shared<FakeHttpDownloader>();

    PlatformServices services() const
    {
        return {appearance,        folder_picker,      speech_recognizer, audio_capture,  voice_permissions,
                speech_synthesizer, audio_playback,    settings_opener,   http_downloader};
    }
};

} // namespace tovan
