// Capture and playback through the PulseAudio client library (also served by PipeWire's Pulse
// server). Each stream has its own connection on a threaded main loop, so a read or a write never
// blocks the caller's thread; the caller only waits, with a deadline, for a stream to start. A
// stream whose sound server goes away ends at once, and the next stream connects afresh.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/linux_platform.h"

namespace tovan {
namespace {

using namespace std::chrono_literals;

// Bounds each wait for a context and then for its stream to settle; the two waits are separate, so
// starting a stream can take up to about twice this before it fails.
constexpr auto CONNECT_LIMIT = 2s;
// Total budget for has_input_device, from connecting through the default source's lookup.
constexpr auto QUERY_LIMIT = 1s;
// Capture format: signed 16-bit little-endian, 16000 frames a second, one channel, so one frame is
// two bytes, which the chunk sizes below rely on.
constexpr pa_sample_spec VOICE_SPEC = {PA_SAMPLE_S16LE, 16000, 1};

// Builds "what: reason" from the context's last error; with no context it falls back to the text
// of PA_ERR_UNKNOWN.
std::string pulse_error(pa_context* context, std::string_view what)
{
    int code = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
    return std::string(what) + ": " + pa_strerror(code);
}

// Polls `done` under the main loop's lock until it holds or the deadline passes. The main loop
// offers no wait with a time limit, so this looks every 2 ms.
template <typename Done>
bool wait_locked(pa_threaded_mainloop* loop, std::chrono::steady_clock::duration limit, Done done)
{
    // The deadline is fixed once, so the whole wait lasts at most the limit plus one check and one
    // 2 ms sleep.
    auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pa_threaded_mainloop_lock(loop);
        bool ready = done();
        // Unlocking before sleeping lets the main loop thread take the lock and run the callbacks
        // that change what `done` looks at.
        pa_threaded_mainloop_unlock(loop);
        if (ready) return true;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(2ms);
    }
}

// A connection to the sound server on a main loop thread of its own.
class PulseConnection {
public:
    // Order matters: loop, then a context on the loop's API, then the connect request, then the
    // thread, then the wait. Every early return drops the half-built object, and its destructor
    // frees whatever was made. NOAUTOSPAWN means no server is launched if none runs.
    static Result<std::unique_ptr<PulseConnection>> create(const char* name)
    {
        auto connection = std::unique_ptr<PulseConnection>(new PulseConnection());
        connection->m_loop = pa_threaded_mainloop_new();
        if (!connection->m_loop) return fail("no sound system main loop");
        connection->m_context = pa_context_new(pa_threaded_mainloop_get_api(connection->m_loop), name);
        if (!connection->m_context) return fail("no sound system context");
        // No lock is needed yet: the loop thread has not started, so nothing else touches the
        // context.
        if (pa_context_connect(connection->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(pulse_error(connection->m_context, "no sound server"));
        if (pa_threaded_mainloop_start(connection->m_loop) < 0) return fail("the sound system's thread did not start");
        connection->m_running = true;
        pa_context* context = connection->m_context;
        pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
        // Stops waiting on READY or on any terminal state, which PA_CONTEXT_IS_GOOD reports as
        // false; the intermediate connecting states keep it polling.
        bool settled = wait_locked(connection->m_loop, CONNECT_LIMIT, [&] {
            state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!settled) return fail("the sound server did not answer");
        if (state != PA_CONTEXT_READY) return fail(pulse_error(context, "no sound server"));
        return connection;
    }

    // The thread is stopped first so that no callback is dispatched while the context is
    // disconnected and released; the loop goes last because the context was made on its API.
    ~PulseConnection()
    {
        if (m_running) pa_threaded_mainloop_stop(m_loop);
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        if (m_loop) pa_threaded_mainloop_free(m_loop);
    }

    pa_threaded_mainloop* loop() const { return m_loop; }
    pa_context* context() const { return m_context; }

private:
    PulseConnection() = default;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    // Set only once the thread has started, so the destructor never stops a loop that never ran.
    bool m_running = false;
};

// A stream on its connection; the stream goes before the connection. Once the stream has
// started, its breaking off (the sound server went away, or dropped the stream) is reported
// once to `lost`, on the main loop thread with its lock held, and never after `close` returns.
class PulseStream {
public:
    using LostHandler = std::function<void(std::string error)>;

    // With the main loop's lock held, before the stream connects.
    PulseStream(std::unique_ptr<PulseConnection> connection, pa_stream* stream, LostHandler lost)
        : m_connection(std::move(connection)), m_stream(stream), m_lost(std::move(lost))
    {
        // Registered under the caller's lock before the stream connects, so no state change can be
        // missed.
        pa_stream_set_state_callback(m_stream, &PulseStream::on_state, this);
    }
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;
    ~PulseStream() { close(); }

    // Disconnects the stream; no callback of it runs after this returns.
    void close()
    {
        // Repeatable: a later call, including the one from the destructor, finds the pointer
        // cleared and returns.
        if (!m_stream) return;
        pa_threaded_mainloop_lock(loop());
        // Clearing the callbacks under the lock before disconnecting keeps the disconnect's own
        // state change from reaching on_state and being reported as a loss.
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
        pa_threaded_mainloop_unlock(loop());
    }

    pa_threaded_mainloop* loop() const { return m_connection->loop(); }
    pa_context* context() const { return m_connection->context(); }
    pa_stream* stream() const { return m_stream; }

    // The caller must not hold the lock, since wait_locked takes it. This fails on a timeout or
    // when the stream reaches a terminal state. In both cases the stream stays connected until its
    // owner closes it.
    Status wait_until_ready()
    {
        pa_stream_state_t state = PA_STREAM_UNCONNECTED;
        bool settled = wait_locked(loop(), CONNECT_LIMIT, [&] {
            state = pa_stream_get_state(m_stream);
            // From here on a failure is the stream's loss, no longer its start's.
            m_started = state == PA_STREAM_READY;
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (!settled) return fail("the sound stream did not start");
        if (state != PA_STREAM_READY) return fail(pulse_error(context(), "the sound stream failed"));
        return {};
    }

private:
    // On the main loop thread, with its lock held. A context that fails takes its streams with
    // it, so the stream's state tells of both.
    static void on_state(pa_stream* stream, void* data)
    {
        auto* self = static_cast<PulseStream*>(data);
        // Returns early for good states, for failures before READY (wait_until_ready reports those
        // as a failed start), and for any repeat after the first report.
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) || !self->m_started || self->m_lost_reported) return;
        self->m_lost_reported = true;
        // Example: the server exits mid-capture; the stream turns FAILED with m_started true and
        // nothing reported yet, so the handler gets "the sound server went away: …" once.
        if (self->m_lost) self->m_lost(pulse_error(self->context(), "the sound server went away"));
    }

    // Declared before m_stream so it is destroyed after the destructor's close, which still needs
    // its loop.
    std::unique_ptr<PulseConnection> m_connection;
    pa_stream* m_stream;
    LostHandler m_lost;
    // Under the main loop's lock.
    bool m_started = false;
    bool m_lost_reported = false;
};

class PulseCaptureStream final : public CaptureStream {
public:
    // m_lost is kept only until start hands it to the PulseStream.
    PulseCaptureStream(AudioCapture::ChunkHandler handler, AudioCapture::LostHandler lost)
        : m_handler(std::move(handler)), m_lost(std::move(lost))
    {}
    ~PulseCaptureStream() override { stop(); }

    // Creates the stream and sets its read callback under the lock, before connecting, so no data
    // arrives without a callback. Start is meant to run once, since it moves m_lost away.
    Status start(std::unique_ptr<PulseConnection> connection)
    {
        pa_threaded_mainloop_lock(connection->loop());
        pa_stream* stream = pa_stream_new(connection->context(), "Tovan dictation", &VOICE_SPEC, nullptr);
        if (!stream) {
            pa_threaded_mainloop_unlock(connection->loop());
            return fail(pulse_error(connection->context(), "no capture stream"));
        }
        // From here on the PulseStream owns the connection, and the loop is reached through
        // m_stream.
        m_stream = std::make_unique<PulseStream>(std::move(connection), stream, std::move(m_lost));
        // `this` is the callback's data, so this object must outlive the callbacks; close clears
        // them first.
        pa_stream_set_read_callback(stream, &PulseCaptureStream::on_read, this);
        pa_buffer_attr attributes;
        // Every field set to all ones is (uint32_t)-1, which PulseAudio reads as "server default";
        // only fragsize is then chosen.
        std::memset(&attributes, 0xff, sizeof attributes);
        // One chunk's bytes (AUDIO_CHUNK_FRAMES frames of two bytes each), with
        // PA_STREAM_ADJUST_LATENCY, asks the server to deliver about one chunk per read.
        attributes.fragsize = static_cast<std::uint32_t>(AUDIO_CHUNK_FRAMES * sizeof(std::int16_t));
        int connected = pa_stream_connect_record(stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY);
        pa_threaded_mainloop_unlock(m_stream->loop());
        // The stream is already owned by m_stream, so on any failure the destructor's stop
        // disconnects it.
        if (connected < 0) return fail(pulse_error(m_stream->context(), "the microphone did not open"));
        return m_stream->wait_until_ready();
    }

    // Leaves m_stream set; close itself ignores repeats, so stop may run again from the
    // destructor.
    void stop() override
    {
        if (m_stream) m_stream->close();
    }

private:
    // On the main loop thread, with its lock held.
    static void on_read(pa_stream* stream, std::size_t, void* self)
    {
        // Drains everything readable now, one fragment per peek, copying each into m_bytes before
        // drop releases it.
        auto* capture = static_cast<PulseCaptureStream*>(self);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0) return;
            // A successful peek of zero bytes means the buffer is empty.
            if (bytes == 0) return;
            if (data)
                capture->take(static_cast<const std::uint8_t*>(data), bytes);
            else
                capture->take_silence(bytes); // a hole in the stream
            pa_stream_drop(stream);
        }
    }

    void take(const std::uint8_t* data, std::size_t bytes)
    {
        m_bytes.insert(m_bytes.end(), data, data + bytes);
        deliver();
    }

    void take_silence(std::size_t bytes)
    {
        m_bytes.insert(m_bytes.end(), bytes, 0);
        deliver();
    }

    // Cuts m_bytes into whole chunks and passes each to the handler, keeping the remainder for the
    // next call. Example: if a chunk were 640 bytes and 1500 bytes were buffered, two chunks go
    // out and 220 bytes stay.
    void deliver()
    {
        const std::size_t chunk_bytes = AUDIO_CHUNK_FRAMES * sizeof(std::int16_t);
        std::size_t at = 0;
        std::vector<std::int16_t> chunk(AUDIO_CHUNK_FRAMES);
        while (m_bytes.size() - at >= chunk_bytes) {
            // Copying bytes into the sample vector avoids viewing the byte buffer as int16 values
            // in place.
            std::memcpy(chunk.data(), m_bytes.data() + at, chunk_bytes);
            m_handler(chunk);
            at += chunk_bytes;
        }
        // One erase after the loop moves the leftover bytes once, rather than once per chunk.
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }

    AudioCapture::ChunkHandler m_handler;
    AudioCapture::LostHandler m_lost;
    // Holds less than one chunk between calls; only the main loop thread touches it.
    std::vector<std::uint8_t> m_bytes;
    std::unique_ptr<PulseStream> m_stream;
};

class PulseAudioCapture final : public AudioCapture {
public:
    bool has_input_device() override
    {
        // A plain main loop iterated here: the question is answered on the caller's thread.
        pa_mainloop* loop = pa_mainloop_new();
        if (!loop) return false;
        pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Tovan");
        // Lives on this stack frame; its callbacks run only inside pa_mainloop_dispatch below, on
        // this thread.
        Query query;
        if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            // Set after connect is safe, because state changes are dispatched only when the loop
            // below is iterated.
            pa_context_set_state_callback(context, &PulseAudioCapture::on_state, &query);
            auto give_up = std::chrono::steady_clock::now() + QUERY_LIMIT;
            while (!query.done) {
                // The time left in microseconds, the unit pa_mainloop_prepare takes, so a poll
                // never sleeps past the deadline; with 300 ms of the 1 s gone, it is 700000.
                auto left =
                    std::chrono::duration_cast<std::chrono::microseconds>(give_up - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                // Any loop error ends the query unfinished, which yields false.
                if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
                    pa_mainloop_dispatch(loop) < 0)
                    break;
            }
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_mainloop_free(loop);
        // Only a finished query counts: a timeout gives false even if the source was already seen.
        return query.done && query.present;
    }

    Result<std::unique_ptr<CaptureStream>> start(ChunkHandler on_chunk, LostHandler on_lost) override
    {
        Result<std::unique_ptr<PulseConnection>> connection = PulseConnection::create("Tovan dictation");
        if (!connection) return fail(connection.error());
        auto stream = std::make_unique<PulseCaptureStream>(std::move(on_chunk), std::move(on_lost));
        // On a failed start the PulseCaptureStream is dropped here, and its destructor closes the
        // stream.
        if (Status started = stream->start(std::move(connection).value()); !started) return fail(started.error());
        return std::unique_ptr<CaptureStream>(std::move(stream));
    }

private:
    // done: the lookup ended, one way or another; present: the default source is a real input.
    struct Query {
        bool done = false;
        bool present = false;
    };

    static void on_state(pa_context* context, void* data)
    {
        auto* query = static_cast<Query*>(data);
        pa_context_state_t state = pa_context_get_state(context);
        // Once READY, it asks for the server info to learn the default source's name; if the
        // request cannot be made, the query ends with present false.
        if (state == PA_CONTEXT_READY) {
            pa_operation* operation = pa_context_get_server_info(context, &PulseAudioCapture::on_server, data);
            if (operation)
                pa_operation_unref(operation);
            else
                query->done = true;
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            query->done = true;
        }
    }

    static void on_server(pa_context* context, const pa_server_info* info, void* data)
    {
        auto* query = static_cast<Query*>(data);
        // No server info, or no default source, means no input device.
        if (!info || !info->default_source_name) {
            query->done = true;
            return;
        }
        pa_operation* operation =
            pa_context_get_source_info_by_name(context, info->default_source_name, &PulseAudioCapture::on_source, data);
        if (operation)
            pa_operation_unref(operation);
        else
            query->done = true;
    }

    static void on_source(pa_context*, const pa_source_info* info, int end, void* data)
    {
        auto* query = static_cast<Query*>(data);
        // A monitor source carries what a sink plays; only a source whose monitor_of_sink is
        // PA_INVALID_INDEX counts as an input.
        if (info) query->present = info->monitor_of_sink == PA_INVALID_INDEX;
        // A positive `end` marks the list's last call and a negative one an error; both come with
        // a null info.
        if (end || !info) query->done = true;
    }
};

class PulsePlayback final : public Playback {
public:
    explicit PulsePlayback(SpeechAudio audio) : m_audio(std::move(audio)) {}
    ~PulsePlayback() override { stop(); }

    Status start(std::unique_ptr<PulseConnection> connection)
    {
        // Mono S16LE at the audio's own rate; play has already turned away a rate of 0.
        pa_sample_spec spec = {PA_SAMPLE_S16LE, m_audio.sample_rate, 1};
        pa_threaded_mainloop_lock(connection->loop());
        pa_stream* stream = pa_stream_new(connection->context(), "Tovan speech", &spec, nullptr);
        if (!stream) {
            pa_threaded_mainloop_unlock(connection->loop());
            return fail(pulse_error(connection->context(), "no playback stream"));
        }
        // Runs on the main loop thread. A loss after draining is ignored because the sound had
        // ended; otherwise it is kept, under the mutex, for failure() on the caller's thread.
        m_stream = std::make_unique<PulseStream>(std::move(connection), stream, [this](std::string error) {
            if (m_drained.load()) return; // the sound had ended
            std::lock_guard lock(m_failure_mutex);
            m_failure = std::move(error);
        });
        // Set under the lock before connecting, so the server's first request for data reaches
        // on_write.
        pa_stream_set_write_callback(stream, &PulsePlayback::on_write, this);
        int connected = pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr);
        pa_threaded_mainloop_unlock(m_stream->loop());
        if (connected < 0) return fail(pulse_error(m_stream->context(), "the speaker did not open"));
        return m_stream->wait_until_ready();
    }

    // False once stopped, drained or failed; a failed write also counts as drained.
    bool playing() override { return !m_stopped.load() && !m_drained.load() && !failure(); }

    std::optional<std::string> failure() override
    {
        // After stop no failure is reported, even one recorded earlier.
        if (m_stopped.load()) return std::nullopt;
        std::lock_guard lock(m_failure_mutex);
        return m_failure;
    }

    void stop() override
    {
        // The exchange makes the body run once; without m_stream, start never made a stream and
        // there is nothing to flush.
        if (m_stopped.exchange(true) || !m_stream) return;
        pa_threaded_mainloop_lock(m_stream->loop());
        if (m_stream->stream()) {
            // Flushing drops the audio queued on the server, so the sound ends now rather than
            // after the buffer plays out.
            pa_operation* flushed = pa_stream_flush(m_stream->stream(), nullptr, nullptr);
            if (flushed) pa_operation_unref(flushed);
        }
        pa_threaded_mainloop_unlock(m_stream->loop());
        // Called after unlocking, since close takes the lock itself.
        m_stream->close();
    }

private:
    // On the main loop thread, with its lock held.
    static void on_write(pa_stream* stream, std::size_t wanted, void* self)
    {
        // Writes at most `wanted` bytes from m_written on, and asks for a drain once all are
        // written. Example: 16000 samples are 32000 bytes; with 8192 wanted each time, writes of
        // 8192, 8192, 8192 and 7424 bytes follow, and the last starts the drain.
        auto* playback = static_cast<PulsePlayback*>(self);
        const std::size_t total = playback->m_audio.samples.size() * sizeof(std::int16_t);
        // Requests that arrive while draining find everything written and are ignored.
        if (playback->m_written >= total) return;
        std::size_t bytes = std::min(wanted, total - playback->m_written);
        auto* data = reinterpret_cast<const std::uint8_t*>(playback->m_audio.samples.data()) + playback->m_written;
        // With no free callback, pa_stream_write copies the data.
        if (pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            // A failed write ends playback as if drained: playing turns false and no failure is
            // reported.
            playback->m_drained.store(true);
            return;
        }
        playback->m_written += bytes;
        if (playback->m_written >= total) {
            // Any completion of the drain marks the playback finished; its success flag is not
            // looked at.
            pa_operation* drain = pa_stream_drain(stream, &PulsePlayback::on_drained, self);
            if (drain)
                pa_operation_unref(drain);
            else
                playback->m_drained.store(true);
        }
    }

    static void on_drained(pa_stream*, int, void* self) { static_cast<PulsePlayback*>(self)->m_drained.store(true); }

    SpeechAudio m_audio;
    // Bytes of m_audio.samples already handed to the server; only the main loop thread touches it.
    std::size_t m_written = 0;
    // Atomic because on_write and on_drained set it on the main loop thread while playing() reads
    // it on the caller's.
    std::atomic<bool> m_drained{false};
    std::atomic<bool> m_stopped{false};
    std::mutex m_failure_mutex;
    std::optional<std::string> m_failure;
    std::unique_ptr<PulseStream> m_stream;
};

class PulseAudioPlayback final : public AudioPlayback {
public:
    Result<std::unique_ptr<Playback>> play(SpeechAudio audio) override
    {
        // Empty or rate-less audio is turned away before any connection is made.
        if (audio.sample_rate == 0 || audio.samples.empty()) return fail("no sound to play");
        Result<std::unique_ptr<PulseConnection>> connection = PulseConnection::create("Tovan speech");
        if (!connection) return fail(connection.error());
        auto playback = std::make_unique<PulsePlayback>(std::move(audio));
        if (Status started = playback->start(std::move(connection).value()); !started) return fail(started.error());
        return std::unique_ptr<Playback>(std::move(playback));
    }
};

} // namespace

// Neither factory object holds state; each start or play opens a connection of its own.
std::shared_ptr<AudioCapture> make_pulse_audio_capture() { return std::make_shared<PulseAudioCapture>(); }

std::shared_ptr<AudioPlayback> make_pulse_audio_playback() { return std::make_shared<PulseAudioPlayback>(); }

} // namespace tovan
