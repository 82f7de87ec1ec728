// The real chain: a private PulseAudio server started by the test (a null sink and a pipe source
// fed from a file), flite speech dictated through PulseAudio capture into pocketsphinx, and
// espeak-ng speech played into the null sink.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "../base/scratch_folder.h"
#include "base/file.h"
#include "base/process.h"
#include "platform/linux/linux_platform.h"
#include "private_sound_server.h"
#include "../voice_events/voice_fixture.h"
#include "speech_output/speech_output.h"
#include "voice/dictation.h"
#include "fake_dictation_services.h"

namespace tovan::voice_testing {
namespace {

using namespace std::chrono_literals;

// Its words must come back exactly, and its last word, "friend", marks the end of the dictation.
constexpr const char* SENTENCE = "please send a message to my friend";

// Polls done every 10ms in real time and returns false once limit has passed without it becoming
// true.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = real_limit)
{
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Replaces the fixture's fake recogniser, capture, permissions, synthesizer and playback with the
// real ones, and runs its own sound server for each test.
class PrivateSoundServer : public VoiceTest {
protected:
    void SetUp() override
    {
        // A skip in SetUp skips the test body, but TearDown still runs; stop_server copes with
        // having no server.
        if (!sound_testing::sound_tools_installed()) GTEST_SKIP() << "pulseaudio, flite and sox are not installed";
        services->speech_recognizer = make_pocketsphinx_recognizer(pocketsphinx_model_folder());
        services->audio_capture = make_pulse_audio_capture();
        services->voice_permissions = make_open_voice_permissions();
        services->speech_synthesizer = make_espeak_synthesizer();
        services->audio_playback = make_pulse_audio_playback();
        start_server();
    }

    // Starts the server (again) in the test's folder, at the same address.
    void start_server()
    {
        // The old server is ended first, so the new one can come up in the same folder at the same
        // socket path.
        server.reset();
        Result<sound_testing::PrivateSoundServer> started = sound_testing::PrivateSoundServer::start(folder.path());
        ASSERT_TRUE(started) << started.error();
        server.emplace(std::move(started).value());
        ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
        ::setenv("PULSE_SERVER", server->address().c_str(), 1);
        // Waits until capture sees an input device, which is the private server's pipe source.
        ASSERT_TRUE(eventually([&] { return services->audio_capture->has_input_device(); }));
    }

    void TearDown() override
    {
        // The server stops before PULSE_SERVER is unset.
        stop_server();
        ::unsetenv("PULSE_SERVER");
    }

    void stop_server()
    {
        if (server) server->stop();
    }

    std::string speech(const std::string& text)
    {
        Result<std::string> audio = sound_testing::flite_speech(text, folder.path());
        EXPECT_TRUE(audio) << audio.error();
        // When making the speech fails, the test is marked failed and an empty string is returned.
        return audio.value_or("");
    }

    void feed(const std::string& audio) { EXPECT_TRUE(server->feed(audio)); }

    ScratchFolder folder;
    std::optional<sound_testing::PrivateSoundServer> server;
};

TEST_F(PrivateSoundServer, FliteSpeechIsDictatedToItsWords)
{
    std::string audio = speech(SENTENCE);
    // 16000 bytes are 8000 samples, that is, half a second at 16 kHz.
    ASSERT_GT(audio.size(), 16000u);
    // The real clock: this dictation runs in real time.
    auto real_voice = std::make_shared<Voice>(VoiceRuntime{&system_clock(), threads.starter()});
    EventLog real_log;
    real_voice->set_event_sink(real_log.sink());
    auto dictation = std::make_shared<DictationControl>();
    dictation->send(StartCommand{VoiceSource::Button, "en-US"}, *real_voice, dictation_services(*services));
    ASSERT_EQ(real_log.wait_for(1), std::vector<std::string>{R"({"kind":"start","send":false,"source":"button"})"});
    // Feeding runs on its own thread, because feed waits while the server reads the pipe, and the
    // main thread meanwhile watches the live events.
    std::thread feeder([&] { feed(audio); });
    bool heard_all = eventually(
        [&] {
            std::vector<std::string> all = real_log.events();
            return !all.empty() && all.back().find("friend") != std::string::npos;
        },
        30s);
    feeder.join();
    EXPECT_TRUE(heard_all);
    // After the Stop, the pending partial waits out the quiet time in real time, hence the 30s
    // wait.
    dictation->send(StopCommand{true}, *real_voice, dictation_services(*services));
    ASSERT_TRUE(eventually([&] { return real_log.events().back().find("\"done\"") != std::string::npos; }, 30s));
    EXPECT_EQ(real_log.events().back(),
              std::string(R"({"kind":"done","text":")") + SENTENCE + R"(","send":true,"source":"button"})");
    // The dictation is released before the voice it was given.
    dictation.reset();
    real_voice.reset();
}

TEST_F(PrivateSoundServer, EspeakSpeechSetsAndClearsSpeakingAndStopSilencesIt)
{
    Result<SpeechAudio> audio =
        services->speech_synthesizer->synthesize("This answer is long enough to be stopped.", "");
    ASSERT_TRUE(audio) << audio.error();
    Result<std::unique_ptr<Playback>> playback = services->audio_playback->play(std::move(audio).value());
    ASSERT_TRUE(playback) << playback.error();
    // Asks the private server through pactl, which PULSE_SERVER points at, whether any playback
    // stream exists.
    auto sink_inputs = [] { return std::system("test -n \"$(pactl list short sink-inputs)\"") == 0; };
    ASSERT_TRUE(eventually(sink_inputs));
    EXPECT_TRUE((*playback)->playing());
    (*playback)->stop();
    EXPECT_FALSE((*playback)->playing());
    // After stop, the server drops the playback stream within two seconds.
    EXPECT_TRUE(eventually([&] { return !sink_inputs(); }, 2000ms));

    // Through the speech output thread, in real time: the short answer ends by itself.
    auto real_voice = std::make_shared<Voice>(VoiceRuntime{&system_clock(), threads.starter()});
    EventLog real_log;
    real_voice->set_event_sink(real_log.sink());
    auto output = std::make_unique<SpeechOutput>();
    output->send(SpeakRequest{"Hello there.", "en-IN"}, *real_voice,
                 SpeechOutputServices{services->speech_synthesizer, services->audio_playback});
    // A short answer logs speaking and then spoken by itself, with no stop.
    EXPECT_EQ(real_log.wait_for(2), (std::vector<std::string>{R"({"kind":"speaking","send":false,"source":"answer"})",
                                                              R"({"kind":"spoken","send":false,"source":"answer"})"}));
    output.reset();
    real_voice.reset();
}

// The server goes away while a sound plays and the microphone is captured: the playback ends
// with the sound system's error and the capture reports its loss, both at once; once a server
// runs again, new streams connect to it.
TEST_F(PrivateSoundServer, StreamsOfAServerThatGoesAwayEndAtOnceAndTheNextOnesConnectAgain)
{
    Result<SpeechAudio> audio = services->speech_synthesizer->synthesize(
        "This answer goes on for a while, long enough for the sound server to go away while it plays.", "");
    ASSERT_TRUE(audio) << audio.error();
    // More than three seconds of audio, so it is still playing when the server is stopped.
    ASSERT_GT(audio->samples.size(), audio->sample_rate * 3u);
    Result<std::unique_ptr<Playback>> playback = services->audio_playback->play(*audio);
    ASSERT_TRUE(playback) << playback.error();
    std::mutex mutex;
    std::optional<std::string> lost;
    // The loss is reported on another thread, hence the mutex; a second report fails the test.
    auto on_lost = [&](std::string error) {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(lost) << "the loss was reported twice";
        lost = std::move(error);
    };
    Result<std::unique_ptr<CaptureStream>> capture =
        services->audio_capture->start([](std::span<const std::int16_t>) {}, on_lost);
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_TRUE((*playback)->playing());
    EXPECT_FALSE((*playback)->failure());

    // Ends the server while both streams are open.
    stop_server();
    EXPECT_TRUE(eventually([&] { return !(*playback)->playing(); }, 2000ms)) << "the sound plays on";
    std::optional<std::string> failure = (*playback)->failure();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("the sound server went away"), std::string::npos) << *failure;
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return lost.has_value();
        },
        2000ms))
        << "the capture's loss was not reported";
    (*capture)->stop();
    (*playback)->stop();

    // start_server asserts inside a helper, which only leaves the helper; this stops the test if a
    // fatal failure happened there.
    ASSERT_NO_FATAL_FAILURE(start_server());
    Result<std::unique_ptr<Playback>> again = services->audio_playback->play(*audio);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE((*again)->playing());
    Result<std::unique_ptr<CaptureStream>> captured_again =
        services->audio_capture->start([](std::span<const std::int16_t>) {}, [](std::string) {});
    EXPECT_TRUE(captured_again) << captured_again.error();
}

TEST_F(PrivateSoundServer, NoServerMeansNoInputDeviceAndPlaybackFails)
{
    stop_server();
    EXPECT_FALSE(services->audio_capture->has_input_device());
    // With no server, playing a tenth of a second of silence (1600 samples at 16 kHz) fails.
    EXPECT_FALSE(services->audio_playback->play(SpeechAudio{16000, std::vector<std::int16_t>(1600, 0)}));
}

// Two sessions whose decoders load at the same time, as when a dictation follows one that was
// cancelled while its decoder still loaded: each ends with its final result, and neither touches
// what the other's loading uses (ThreadSanitizer watches this one).
TEST(Pocketsphinx, DecodersLoadingSideBySideBothEndWithTheirFinalResult)
{
    std::shared_ptr<SpeechRecognizer> recognizer = make_pocketsphinx_recognizer(pocketsphinx_model_folder());
    std::mutex mutex;
    std::condition_variable changed;
    int finals = 0;
    // Counts final results that carry text, even empty text, and wakes the wait below.
    auto on_result = [&](RecognitionResult result) {
        std::lock_guard lock(mutex);
        finals += result.is_final && result.text ? 1 : 0;
        changed.notify_all();
    };
    // The two sessions start back to back, so their decoders load at the same time.
    Result<std::unique_ptr<Recognition>> first = recognizer->start("en-US", on_result);
    Result<std::unique_ptr<Recognition>> second = recognizer->start("en-US", on_result);
    ASSERT_TRUE(first && second);
    std::vector<std::int16_t> silence(AUDIO_CHUNK_FRAMES, 0);
    // Each session gets one chunk of silence and then the end of its audio, which should make it
    // produce its final result.
    for (Recognition* session : {first->get(), second->get()}) {
        session->append_audio(silence);
        session->end_audio();
    }
    std::unique_lock lock(mutex);
    // Both final results must arrive within 60 seconds.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return finals == 2; }))
        << finals << " final results";
}

} // namespace
} // namespace tovan::voice_testing
