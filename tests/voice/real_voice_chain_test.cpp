// The real chain: a private PulseAudio server started by the test (a null sink and a pipe source
// fed from a file), flite speech dictated through PulseAudio capture into pocketsphinx, and
// espeak-ng speech played into the null sink.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "../base/scratch_folder.h"
#include "base/file.h"
#include "base/process.h"
#include "platform/linux/linux_platform.h"
#include "tts/speech_output.h"
#include "voice_fixture.h"

namespace tovan::voice_testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* SENTENCE = "please send a message to my friend";

bool run_shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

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

class PrivateSoundServer : public VoiceTest {
protected:
    void SetUp() override
    {
        if (!path_exists("/usr/bin/pulseaudio") || !path_exists("/usr/bin/flite"))
            GTEST_SKIP() << "pulseaudio and flite are not installed";
        std::filesystem::path dir = folder.path();
        fifo = dir / "mic.fifo";
        std::ofstream(dir / "pa.cfg") << "load-module module-native-protocol-unix auth-anonymous=1\n"
                                         "load-module module-null-sink sink_name=vspeaker rate=16000 channels=1\n"
                                         "load-module module-pipe-source source_name=vmic file="
                                      << fifo.string()
                                      << " format=s16le rate=16000 channels=1\n"
                                         "set-default-sink vspeaker\nset-default-source vmic\n";
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + (dir / "pulse" / "native").string()).c_str(), 1);
        ProcessOptions options;
        options.program = "pulseaudio";
        options.arguments = {"-n", "-F", (dir / "pa.cfg").string(), "--daemonize=no", "--exit-idle-time=-1",
                             "--use-pid-file=no", "--log-target=file:" + (dir / "pa.log").string()};
        // Off the session bus, where two servers would claim the same name.
        options.environment = {EnvironmentChange::remove("DBUS_SESSION_BUS_ADDRESS"), EnvironmentChange::remove("DISPLAY")};
        Result<Process> started = Process::spawn(options);
        ASSERT_TRUE(started) << started.error();
        server.emplace(std::move(started).value());
        ASSERT_TRUE(eventually([&] { return path_exists(dir / "pulse" / "native") && path_exists(fifo); }));
        // The pipe source makes its file; the test is its writer.
        writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);

        services->speech_recognizer = make_pocketsphinx_recognizer(pocketsphinx_model_folder());
        services->audio_capture = make_pulse_audio_capture();
        services->voice_permissions = make_open_voice_permissions();
        services->speech_synthesizer = make_espeak_synthesizer();
        services->audio_playback = make_pulse_audio_playback();
        ASSERT_TRUE(eventually([&] { return services->audio_capture->has_input_device(); }));
    }

    void TearDown() override
    {
        stop_server();
        if (writer >= 0) ::close(writer);
        ::unsetenv("PULSE_SERVER");
    }

    void stop_server()
    {
        if (!server) return;
        (void)server->kill(SIGTERM);
        if (!server->wait_until(std::chrono::steady_clock::now() + 5s).value_or(std::nullopt)) {
            (void)server->kill(SIGKILL);
            (void)server->wait();
        }
        server.reset();
    }

    // flite speech of `text` as 16 kHz mono samples, followed by a second of silence.
    std::string speech(const std::string& text)
    {
        std::filesystem::path wav = folder / "speech.wav";
        std::filesystem::path raw = folder / "speech.raw";
        EXPECT_TRUE(run_shell("flite -voice slt -t '" + text + "' -o '" + wav.string() + "' && sox '" + wav.string() +
                              "' -t raw -r 16000 -c 1 -b 16 -e signed '" + raw.string() + "' pad 0 1"));
        return read_file(raw).value_or("");
    }

    void feed(const std::string& audio)
    {
        std::size_t at = 0;
        while (at < audio.size()) {
            ssize_t written = ::write(writer, audio.data() + at, audio.size() - at);
            if (written <= 0) break;
            at += static_cast<std::size_t>(written);
        }
    }

    ScratchFolder folder;
    std::filesystem::path fifo;
    int writer = -1;
    std::optional<Process> server;
};

TEST_F(PrivateSoundServer, FliteSpeechIsDictatedToItsWords)
{
    std::string audio = speech(SENTENCE);
    ASSERT_GT(audio.size(), 16000u);
    // The real clock: this dictation runs in real time.
    auto real_voice = std::make_shared<Voice>(VoiceRuntime{&system_clock(), threads.starter()});
    EventLog real_log;
    real_voice->set_event_sink(real_log.sink());
    real_voice->send_voice_command(StartCommand{"button", "en-US"}, services);
    ASSERT_EQ(real_log.wait_for(1), std::vector<std::string>{R"({"kind":"start","send":false,"source":"button"})"});
    std::thread feeder([&] { feed(audio); });
    bool heard_all = eventually([&] {
        std::vector<std::string> all = real_log.events();
        return !all.empty() && all.back().find("friend") != std::string::npos;
    }, 30s);
    feeder.join();
    EXPECT_TRUE(heard_all);
    real_voice->send_voice_command(StopCommand{true}, services);
    ASSERT_TRUE(eventually([&] { return real_log.events().back().find("\"done\"") != std::string::npos; }, 30s));
    EXPECT_EQ(real_log.events().back(),
              std::string(R"({"kind":"done","text":")") + SENTENCE + R"(","send":true,"source":"button"})");
    real_voice.reset();
}

TEST_F(PrivateSoundServer, EspeakSpeechSetsAndClearsSpeakingAndStopSilencesIt)
{
    Result<SpeechAudio> audio = services->speech_synthesizer->synthesize("This answer is long enough to be stopped.", "");
    ASSERT_TRUE(audio) << audio.error();
    Result<std::unique_ptr<Playback>> playback = services->audio_playback->play(std::move(audio).value());
    ASSERT_TRUE(playback) << playback.error();
    auto sink_inputs = [] {
        return std::system("test -n \"$(pactl list short sink-inputs)\"") == 0;
    };
    ASSERT_TRUE(eventually(sink_inputs));
    EXPECT_TRUE((*playback)->playing());
    (*playback)->stop();
    EXPECT_FALSE((*playback)->playing());
    EXPECT_TRUE(eventually([&] { return !sink_inputs(); }, 2000ms));

    // Through the speech output thread, in real time: the short answer ends by itself.
    auto real_voice = std::make_shared<Voice>(VoiceRuntime{&system_clock(), threads.starter()});
    EventLog real_log;
    real_voice->set_event_sink(real_log.sink());
    auto output = std::make_unique<SpeechOutput>();
    output->send(SpeakRequest{"Hello there.", "en-IN"}, *real_voice, services);
    EXPECT_EQ(real_log.wait_for(2), (std::vector<std::string>{R"({"kind":"speaking","send":false,"source":"answer"})",
                                                              R"({"kind":"spoken","send":false,"source":"answer"})"}));
    output.reset();
    real_voice.reset();
}

TEST_F(PrivateSoundServer, NoServerMeansNoInputDeviceAndPlaybackFails)
{
    stop_server();
    EXPECT_FALSE(services->audio_capture->has_input_device());
    EXPECT_FALSE(services->audio_playback->play(SpeechAudio{16000, std::vector<std::int16_t>(1600, 0)}));
}

} // namespace
} // namespace tovan::voice_testing
