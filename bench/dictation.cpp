// Dictation figures on a private PulseAudio server fed with flite speech:
//  - the recogniser alone: the decoder's load (time and resident memory it adds), the real-time
//    factor of decoding (wall and CPU time over the audio's length), and its own end of
//    utterance (from the end of the audio to the final text);
//  - the whole chain (capture, recogniser, dictation thread) on the real clock: from the key's
//    release (the stop command) to the "done" event, after all the speech was heard.
// Usage: bench_dictation [--runs N]

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/voice/private_sound_server.h"
#include "platform/linux/linux_platform.h"
#include "voice/dictation.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// The sentence flite speaks. Its last word, "friend", is what the chain test waits to hear live.
constexpr const char* SENTENCE = "please send a message to my friend";
// Used to turn a sample count into seconds of audio: 48000 samples are 3.0 s.
constexpr int SAMPLE_RATE = 16000;
// The bound on every wait_until_ready call.
constexpr auto wait_limit = 30s;

// Reads the VmRSS line of /proc/self/status; strtol skips the spaces after the label and stops at
// " kB". Returns -1 when the line is missing.
long resident_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// User plus system CPU time of the whole process, in seconds. For example, 1 s + 500000 us user
// and 0 s + 250000 us system give 1.75.
double cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes the vector by value so the caller's order is kept. An empty vector gives 0, and an even
// count gives the upper middle value.
double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Waits (bounded) for the condition under the lock, with `changed` notified on every change.
template <typename Ready>
bool wait_until_ready(std::mutex& mutex, std::condition_variable& changed, Ready ready)
{
    std::unique_lock lock(mutex);
    // wait_for with a predicate checks it before sleeping and returns its last value, so the
    // result is false only when the limit passed with `ready` still false.
    return changed.wait_for(lock, wait_limit, ready);
}

struct RecogniserRun {
    double decode_seconds;     // from the first sample to the last partial text, all audio at once
    double decode_cpu_seconds; // the process's CPU time over the same span
    double end_seconds;        // from end_audio to the final text
    std::string text;
};

// Feeds all the audio at once, waits until the partial results stop changing, and takes that as
// the end of decoding. It then ends the audio and times the wait for the final text. The result is
// none when the recogniser cannot start or no final text arrives in time.
std::optional<RecogniserRun> run_recogniser(SpeechRecognizer& recognizer, const std::vector<std::int16_t>& samples)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> final_text;
    std::chrono::steady_clock::time_point last_partial;
    // The callback may run on another thread, so both fields are written under the mutex. A final
    // result without text stores "" so that has_value still signals it.
    auto recognition = recognizer.start("en-US", [&](RecognitionResult result) {
        std::lock_guard lock(mutex);
        if (result.is_final)
            final_text = result.text.value_or("");
        else
            last_partial = std::chrono::steady_clock::now();
        changed.notify_all();
    });
    if (!recognition) {
        std::fprintf(stderr, "no recogniser: %s\n", recognition.error().c_str());
        return std::nullopt;
    }
    // The start time is taken after start() returns, so creating the session is not part of the
    // decode time.
    auto started = std::chrono::steady_clock::now();
    double cpu_before = cpu_seconds();
    constexpr std::size_t chunk = 1024;
    // The audio is sent in 1024-sample chunks, with a shorter last one: 2500 samples go as 1024,
    // 1024 and 452.
    for (std::size_t at = 0; at < samples.size(); at += chunk)
        (*recognition)->append_audio(std::span(samples).subspan(at, std::min(chunk, samples.size() - at)));
    // The partials stop changing once the decoder caught up with the audio.
    std::this_thread::sleep_for(200ms);
    // Each 500 ms window that sees a new partial starts another window. The loop ends after 500 ms
    // with no change, and the decode end is the last partial's time, not the loop's exit.
    while (true) {
        std::unique_lock lock(mutex);
        auto seen = last_partial;
        if (changed.wait_for(lock, 500ms, [&] { return last_partial != seen; })) continue;
        break;
    }
    RecogniserRun run{};
    {
        std::lock_guard lock(mutex);
        run.decode_seconds = Seconds(last_partial - started).count();
    }
    // The CPU span runs until the quiet windows are over, so it covers the waiting as well as the
    // decoding.
    run.decode_cpu_seconds = cpu_seconds() - cpu_before;
    // The end-of-utterance clock starts just before end_audio.
    auto ended = std::chrono::steady_clock::now();
    (*recognition)->end_audio();
    if (!wait_until_ready(mutex, changed, [&] { return final_text.has_value(); })) return std::nullopt;
    run.end_seconds = Seconds(std::chrono::steady_clock::now() - ended).count();
    run.text = *final_text;
    return run;
}

class Threads {
public:
    // Joins every thread the starter created, so destruction waits for all voice threads to
    // return.
    ~Threads()
    {
        for (std::thread& thread : m_threads) thread.join();
    }
    VoiceThreadStarter starter()
    {
        // The thread name is ignored; each body runs on a new std::thread kept for joining.
        return [this](const std::string&, std::function<void()> body) { m_threads.emplace_back(std::move(body)); };
    }

private:
    std::vector<std::thread> m_threads;
};

// The sink appends each event and its arrival time under the mutex, so `all` and `at` stay
// index-aligned, and wakes any waiter.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<VoiceEvent> all;
    std::vector<std::chrono::steady_clock::time_point> at;

    VoiceEventSink sink()
    {
        return std::make_shared<const std::function<void(VoiceEvent)>>([this](VoiceEvent event) {
            std::lock_guard lock(mutex);
            all.push_back(std::move(event));
            at.push_back(std::chrono::steady_clock::now());
            changed.notify_all();
        });
    }
};

// A fresh folder under /tmp, removed at the end.
class Folder {
public:
    Folder()
    {
        std::string pattern = "/tmp/tovan-bench-XXXXXX";
        // mkdtemp fills in the XXXXXX in place. On failure the path stays empty and the destructor
        // removes nothing.
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~Folder()
    {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

int run(int runs)
{
    Folder folder;
    auto server = sound_testing::PrivateSoundServer::start(folder.path() / "sound");
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    ::setenv("XDG_RUNTIME_DIR", (folder.path() / "sound").c_str(), 1);
    ::setenv("PULSE_SERVER", server->address().c_str(), 1);
    Result<std::string> speech = sound_testing::flite_speech(SENTENCE, folder.path());
    if (!speech) {
        std::fprintf(stderr, "%s\n", speech.error().c_str());
        return 1;
    }
    // The speech bytes are read as 16-bit samples, two bytes each, in native byte order; an odd
    // trailing byte is dropped.
    std::vector<std::int16_t> samples(speech->size() / 2);
    std::memcpy(samples.data(), speech->data(), samples.size() * 2);
    double audio_seconds = static_cast<double>(samples.size()) / SAMPLE_RATE;

    // The recogniser alone.
    std::shared_ptr<SpeechRecognizer> recognizer = make_pocketsphinx_recognizer(pocketsphinx_model_folder());
    // Resident memory is measured around the first, cold session only, and the difference is
    // reported as the decoder's load.
    long before_kb = resident_kb();
    std::optional<RecogniserRun> cold = run_recogniser(*recognizer, samples);
    long after_kb = resident_kb();
    if (!cold) return 1;
    std::vector<double> decode, decode_cpu, end;
    // Warm runs reuse the same recogniser, and the cold run stays out of every median.
    for (int i = 0; i < runs; ++i) {
        std::optional<RecogniserRun> warm = run_recogniser(*recognizer, samples);
        if (!warm) return 1;
        decode.push_back(warm->decode_seconds);
        decode_cpu.push_back(warm->decode_cpu_seconds);
        end.push_back(warm->end_seconds);
    }
    std::printf("audio: %.2f s, flite speech (\"%s\") ending in 1 s of silence\n", audio_seconds, SENTENCE);
    // The decoder's load is estimated as the cold decode time minus the warm median.
    std::printf("recogniser: first session's decode %.3f s, the warm ones' %.3f s: the decoder's load about %.3f s; "
                "text \"%s\"\n",
                cold->decode_seconds, median(decode), cold->decode_seconds - median(decode), cold->text.c_str());
    std::printf("recogniser: resident memory %+ld kB after the first session (the decoder, kept)\n",
                after_kb - before_kb);
    std::printf("recogniser: decode of all the audio at once, median of %d warm runs: %.3f s wall, %.3f s CPU, "
                "real-time factor %.3f wall / %.3f CPU\n",
                runs, median(decode), median(decode_cpu), median(decode) / audio_seconds,
                median(decode_cpu) / audio_seconds);
    std::printf("recogniser: its own end of utterance (end of audio to final text), median: %.1f ms\n",
                median(end) * 1000);

    // The whole chain: capture, recogniser and the dictation thread on the real clock.
    DictationServices services;
    // The chain shares the recogniser that is already warm from the runs above.
    services.speech_recognizer = recognizer;
    services.audio_capture = make_pulse_audio_capture();
    services.voice_permissions = make_open_voice_permissions();
    std::vector<double> release_to_done;
    {
        Threads threads;
        Events events;
        {
            // The voice lives in this inner scope, so it is destroyed before the threads are
            // joined.
            Voice voice(VoiceRuntime{&system_clock(), threads.starter()});
            voice.set_event_sink(events.sink());
            DictationControl dictation;
            for (int i = 0; i < runs; ++i) {
                // The index of this run's first event. kind_seen looks only from there, so events
                // of earlier runs cannot satisfy a wait.
                std::size_t first = 0;
                {
                    std::lock_guard lock(events.mutex);
                    first = events.all.size();
                }
                dictation.send(StartCommand{VoiceSource::Shortcut, "en-US"}, voice, services);
                // Called only inside wait predicates, which hold events.mutex. An empty `word`
                // matches any text, since find("") returns 0.
                auto kind_seen = [&](VoiceEventKind kind, std::string_view word) {
                    for (std::size_t e = first; e < events.all.size(); ++e) {
                        if (events.all[e].kind == kind && events.all[e].text.find(word) != std::string::npos)
                            return true;
                    }
                    return false;
                };
                if (!wait_until_ready(events.mutex, events.changed,
                                      [&] { return kind_seen(VoiceEventKind::Start, ""); }))
                    return 1;
                // Speech is fed only after the Start event, so capture is already running when it
                // plays.
                if (Status fed = server->feed(*speech); !fed) return 1;
                if (!wait_until_ready(events.mutex, events.changed,
                                      [&] { return kind_seen(VoiceEventKind::Live, "friend"); })) {
                    std::fprintf(stderr, "the chain did not hear the last word\n");
                    return 1;
                }
                // The trailing silence reaches the recogniser too before the key comes up.
                std::this_thread::sleep_for(1500ms);
                // The release time is taken immediately before the stop command is sent.
                auto released = std::chrono::steady_clock::now();
                dictation.send(StopCommand{true}, voice, services);
                if (!wait_until_ready(events.mutex, events.changed,
                                      [&] { return kind_seen(VoiceEventKind::Done, ""); }))
                    return 1;
                std::lock_guard lock(events.mutex);
                // Measured to the arrival time of the newest recorded event, read under the lock.
                release_to_done.push_back(Seconds(events.at.back() - released).count());
                if (i == 0) std::printf("chain: done text \"%s\"\n", events.all.back().text.c_str());
            }
        }
    }
    // The last figure is the chain's median minus the recogniser's own median end of utterance.
    std::printf("chain: key release to \"done\", median of %d: %.1f ms (max %.1f ms); beyond the recogniser's own "
                "end of utterance: %.1f ms\n",
                runs, median(release_to_done) * 1000,
                *std::max_element(release_to_done.begin(), release_to_done.end()) * 1000,
                (median(release_to_done) - median(end)) * 1000);
    return 0;
}

} // namespace
} // namespace tovan

int main(int argc, char** argv)
{
    int runs = 5;
    // "--runs" is accepted anywhere, and its value is clamped to at least 1.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    return tovan::run(runs);
}
