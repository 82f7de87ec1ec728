// The dictation thread and the speech output thread on the real clock, driven from several
// threads at once with the fake recogniser, capture and playback. Their worth is under
// ThreadSanitizer; every run also checks the order of the events they emit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../base/stress_threads.h"
#include "platform/fake/fake_platform.h"
#include "speech_downloads/speech_downloads.h"
#include "speech_output/speech_output.h"
#include "voice/dictation.h"
#include "fake_dictation_services.h"
#include "voice/voice_commands.h"
#include "voice_events/voice.h"

namespace tovan::voice_testing {
namespace {

using namespace std::chrono_literals;
using tovan::testing::BoundedThread;
using tovan::testing::Stressors;

// How long the stressing threads run, and the bound of every wait for the threads under test.
constexpr auto stress_time = 1s;
constexpr auto wait_bound = std::chrono::milliseconds(20s);

// The events as emitted; the sink owns the record, so a late emit never outlives it.
class EventRecord : public std::enable_shared_from_this<EventRecord> {
public:
    VoiceEventSink sink()
    {
        return std::make_shared<const std::function<void(VoiceEvent)>>([self = shared_from_this()](VoiceEvent event) {
            std::lock_guard lock(self->m_mutex);
            self->m_events.push_back(std::move(event));
            self->m_changed.notify_all();
        });
    }

    std::vector<VoiceEvent> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // Waits (bounded) until `done` holds for the events.
    bool wait_until(const std::function<bool(const std::vector<VoiceEvent>&)>& done) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, wait_bound, [&] { return done(m_events); });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<VoiceEvent> m_events;
};

// The threads that the Voice starts, joined within the bound.
class StartedThreads {
public:
    VoiceThreadStarter starter()
    {
        return [this](const std::string&, std::function<void()> body) {
            std::lock_guard lock(m_mutex);
            m_threads.emplace_back(std::move(body));
        };
    }
    void join(const std::string& what)
    {
        std::vector<BoundedThread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (BoundedThread& thread : threads) thread.join_within(wait_bound, what);
    }

private:
    std::mutex m_mutex;
    std::vector<BoundedThread> m_threads;
};

std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool ends_dictation(const VoiceEvent& event)
{
    return event.kind == VoiceEventKind::Done || event.kind == VoiceEventKind::Cancel ||
           (event.kind == VoiceEventKind::Error && event.code == FAILED_CODE);
}

// The first fault in the order of dictation events, or nothing. Outside a dictation only
// start-check errors may come ("failed" is not one here: capture never fails in these runs).
// A "start" is followed by "live" events and exactly one end of the same source, and the words
// of the n-th dictation are those its own recogniser session reported, "s<n>".
std::string dictation_order_fault(const std::vector<VoiceEvent>& events, bool last_may_be_open)
{
    bool open = false;
    VoiceSource source = VoiceSource::Button;
    std::size_t started = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const VoiceEvent& event = events[i];
        std::string where = " at event " + std::to_string(i) + ": " + voice_event_json(event);
        if (event.kind == VoiceEventKind::Start) {
            if (open) return "a start inside a dictation" + where;
            open = true;
            source = event.source;
            ++started;
            continue;
        }
        if (!open) {
            if (event.kind == VoiceEventKind::Error && event.code != FAILED_CODE) continue;
            return "an event outside a dictation" + where;
        }
        if (event.source != source) return "a dictation changed its source" + where;
        if (event.kind == VoiceEventKind::Live || event.kind == VoiceEventKind::Done) {
            const std::string own = "s" + std::to_string(started - 1);
            for (const std::string& word : words_of(event.text))
                if (word != own) return "words of another dictation" + where;
        }
        if (ends_dictation(event))
            open = false;
        else if (event.kind != VoiceEventKind::Live)
            return "an event that does not belong in a dictation" + where;
    }
    if (open && !last_may_be_open) return "the last dictation never ended";
    return {};
}

std::size_t count_kind(const std::vector<VoiceEvent>& events, VoiceEventKind kind)
{
    std::size_t count = 0;
    for (const VoiceEvent& event : events) count += event.kind == kind;
    return count;
}

// The fakes, the voice on the real clock with its threads counted, and its events recorded.
class VoiceStress : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(voice->set_event_sink(record->sink())); }

    FakePlatform platform;
    std::shared_ptr<PlatformServices> services = std::make_shared<PlatformServices>(platform.services());
    std::shared_ptr<EventRecord> record = std::make_shared<EventRecord>();
    StartedThreads threads;
    std::shared_ptr<Voice> voice = std::make_shared<Voice>(VoiceRuntime{&system_clock(), threads.starter()});
    std::shared_ptr<DictationControl> dictation = std::make_shared<DictationControl>();
};

using DictationStress = VoiceStress;
using SpeechStress = VoiceStress;

TEST_F(DictationStress, EveryStartEndsOnceWithItsOwnWordsAndShutdownLeavesNothingRunning)
{
    auto send = [&](VoiceCommand command) {
        dictation->send(std::move(command), *voice, dictation_services(*services));
    };

    // The recogniser reports "s<n>" for session n: mostly to the running session, sometimes late
    // to an earlier one (whose results must be ignored), now and then as a failure.
    auto report = [&](std::minstd_rand& random) {
        auto sessions = platform.speech_recognizer->sessions();
        if (sessions.empty()) return;
        std::size_t n = random() % 5 == 0 ? random() % sessions.size() : sessions.size() - 1;
        std::string word = "s" + std::to_string(n);
        switch (random() % 30) {
        case 0:
            sessions[n]->report_late({std::nullopt, false});
            break;
        case 1:
        case 2:
            sessions[n]->report_late({" ", false});
            break;
        default:
            sessions[n]->report_late({word, random() % 3 == 0});
        }
    };
    auto deliver_audio = [&](std::minstd_rand&) {
        auto streams = platform.audio_capture->streams();
        std::vector<std::int16_t> chunk(AUDIO_CHUNK_FRAMES, 3);
        if (!streams.empty()) streams.back()->deliver(chunk);
    };

    std::atomic<int> wrong_states{0};
    SpeechDownloads downloads;
    {
        Stressors stress;
        for (VoiceSource source : {VoiceSource::Button, VoiceSource::Shortcut})
            stress.add(
                [&, source](std::minstd_rand& random) {
                    send(StartCommand{source, random() % 2 ? "en-IN" : "en"});
                },
                6);
        stress.add([&](std::minstd_rand& random) { send(StopCommand{random() % 2 == 0}); }, 6);
        stress.add([&](std::minstd_rand&) { send(CancelCommand{}); }, 12);
        stress.add(report, 2);
        stress.add(report, 3);
        stress.add(deliver_audio, 1);
        // The state report and the settings are read and written meanwhile.
        stress.add(
            [&](std::minstd_rand& random) {
                VoiceState state = voice_state_task(dictation_services(*services), services->speech_synthesizer.get(),
                                                    downloads, "en-IN", "Ctrl+Alt+Z", {true, true});
                if (state.stt != "ready") wrong_states.fetch_add(1);
                voice->store_settings(VoiceSettings{random() % 2 ? "en-IN" : "hi", true, false});
                if (voice->settings_snapshot().lang.empty() || dictation->permission_prompt_open()->load())
                    wrong_states.fetch_add(1);
            },
            3);
        stress.run_then_stop(stress_time);
    }

    // A Cancel ends whatever runs; the Start in "hinglish" after it fails its check at once, so
    // its "no-language" is the last event and the thread is idle after it.
    send(CancelCommand{});
    send(StartCommand{VoiceSource::Shortcut, "hinglish"});
    ASSERT_TRUE(record->wait_until([](const std::vector<VoiceEvent>& events) {
        return !events.empty() && events.back().code == NO_LANGUAGE_CODE;
    })) << "the dictation thread did not settle";
    std::vector<VoiceEvent> events = record->events();
    EXPECT_EQ(dictation_order_fault(events, false), "");
    EXPECT_EQ(wrong_states.load(), 0);
    std::size_t starts = count_kind(events, VoiceEventKind::Start);
    EXPECT_GT(starts, 0u);
    EXPECT_EQ(platform.speech_recognizer->sessions().size(), starts);

    // One more dictation, shut down while the recogniser and the microphone still deliver: the
    // thread ends, and neither a recogniser session nor a capture is left running.
    send(StartCommand{VoiceSource::Button, "en-IN"});
    ASSERT_TRUE(record->wait_until(
        [&](const std::vector<VoiceEvent>& now) { return count_kind(now, VoiceEventKind::Start) > starts; }));
    {
        Stressors stress;
        stress.add(report, 1);
        stress.add(deliver_audio, 1);
        std::this_thread::sleep_for(50ms);
        dictation.reset();
        threads.join("the dictation thread after shutdown");
        stress.stop();
    }
    EXPECT_EQ(dictation_order_fault(record->events(), true), "");
    for (const auto& session : platform.speech_recognizer->sessions()) EXPECT_TRUE(session->cancelled());
    for (const auto& stream : platform.audio_capture->streams()) EXPECT_TRUE(stream->stopped());
}

TEST_F(SpeechStress, SpeakingAndSpokenAlternateAndTheLastStopLeavesNothingPlaying)
{
    auto output = std::make_unique<SpeechOutput>();
    SpeechOutputServices output_services{services->speech_synthesizer, services->audio_playback};
    auto speak = [&](std::string text) {
        output->send(SpeakRequest{std::move(text), "en-US"}, *voice, output_services);
    };
    auto quiet = [&] { output->send(std::nullopt, *voice, output_services); };

    std::atomic<int> wrong_voices{0};
    {
        std::atomic<int> texts{0};
        std::size_t started = 0, ended = 0;
        Stressors stress;
        for (int speaker = 0; speaker < 2; ++speaker)
            stress.add([&](std::minstd_rand&) { speak("text " + std::to_string(texts.fetch_add(1))); }, 8);
        stress.add([&](std::minstd_rand&) { quiet(); }, 10);
        // The sound system: the newest sound starts, then ends by itself; a sound never plays twice.
        stress.add(
            [&](std::minstd_rand& random) {
                auto sounds = platform.audio_playback->playbacks();
                if (sounds.empty()) return;
                if (started < sounds.size()) {
                    started = sounds.size();
                    sounds.back()->set_playing(true);
                } else if (ended < sounds.size() && random() % 2 == 0) {
                    ended = sounds.size();
                    sounds.back()->set_playing(false);
                }
            },
            4);
        stress.add(
            [&](std::minstd_rand&) {
                if (system_voice_for(services->speech_synthesizer.get(), "en-IN") != "en-us") wrong_voices.fetch_add(1);
            },
            2);
        stress.run_then_stop(stress_time);
    }

    // The last text, then the last stop: its sound (the one of the last rendering) is stopped
    // and "spoken" closes the run.
    speak("the last text");
    quiet();
    ASSERT_TRUE(record->wait_until([&](const std::vector<VoiceEvent>& events) {
        auto rendered = platform.speech_synthesizer->rendered();
        auto sounds = platform.audio_playback->playbacks();
        return !rendered.empty() && rendered.back().first == "the last text" && sounds.size() == rendered.size() &&
               sounds.back()->stopped() && !events.empty() && events.back().kind == VoiceEventKind::Spoken;
    })) << "the speech output thread did not settle";
    std::vector<VoiceEvent> events = record->events();
    for (std::size_t i = 0; i < events.size(); ++i)
        ASSERT_EQ(events[i].kind, i % 2 == 0 ? VoiceEventKind::Speaking : VoiceEventKind::Spoken) << "at event " << i;
    EXPECT_EQ(events.size() % 2, 0u);
    EXPECT_EQ(wrong_voices.load(), 0);
    for (const auto& sound : platform.audio_playback->playbacks()) EXPECT_FALSE(sound->playing());

    // Shut down while speaking: the thread ends.
    speak("cut short");
    ASSERT_TRUE(record->wait_until([](const std::vector<VoiceEvent>& now) { return now.size() % 2 == 1; }));
    output.reset();
    threads.join("the speech output thread after shutdown");
}

} // namespace
} // namespace tovan::voice_testing
