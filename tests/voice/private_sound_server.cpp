/*
 * Runs a PulseAudio daemon owned by a test and turns text into raw test audio. start writes a
 * config with an anonymous unix socket, a null sink and a pipe source, all at 16 kHz mono. It
 * spawns pulseaudio with the folder as XDG_RUNTIME_DIR and the session bus, display and server
 * variables removed, polls until the socket and the pipe exist, and opens the pipe for writing.
 * feed pushes samples through that descriptor within a deadline, and stop or the destructor end
 * the process with SIGTERM, then SIGKILL if needed. flite_speech runs flite and then sox in the
 * same folder to make raw samples.
 */
#include "private_sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/file.h"

namespace tovan::sound_testing {

using namespace std::chrono_literals;

namespace {

// Bounds for the server coming up, the server ending after SIGTERM, and one whole feed call.
constexpr auto start_limit = 10s;
constexpr auto stop_limit = 5s;
constexpr auto feed_limit = 20s;

// Where pulseaudio puts its native socket under XDG_RUNTIME_DIR; start polls for it and address
// names it.
std::filesystem::path socket_of(const std::filesystem::path& folder) { return folder / "pulse" / "native"; }
// The file named in the config's pipe source line; the server creates it.
std::filesystem::path pipe_of(const std::filesystem::path& folder) { return folder / "mic.fifo"; }

// When the wait fails or the deadline passes, the process is killed with SIGKILL and then reaped
// with no deadline.
void end(Process& server)
{
    (void)server.kill(SIGTERM);
    if (!server.wait_until(std::chrono::steady_clock::now() + stop_limit).value_or(std::nullopt)) {
        (void)server.kill(SIGKILL);
        (void)server.wait();
    }
}

} // namespace

Result<PrivateSoundServer> PrivateSoundServer::start(const std::filesystem::path& folder)
{
    std::error_code error;
    // The error_code overloads keep these calls from throwing.
    std::filesystem::create_directories(folder, error);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    std::filesystem::path config = folder / "pa.cfg";
    // The config sets anonymous auth on the unix socket, a null sink for output, and a pipe source
    // reading s16le 16 kHz mono from the pipe, and makes both the defaults.
    std::ofstream(config) << "load-module module-native-protocol-unix auth-anonymous=1\n"
                             "load-module module-null-sink sink_name=vspeaker rate=16000 channels=1\n"
                             "load-module module-pipe-source source_name=vmic file="
                          << pipe_of(folder).string()
                          << " format=s16le rate=16000 channels=1\n"
                             "set-default-sink vspeaker\nset-default-source vmic\n";
    ProcessOptions options;
    options.program = "pulseaudio";
    // -n skips the default script and -F loads this one; --daemonize=no keeps the server as the
    // spawned Process so it can be signalled and reaped; --exit-idle-time=-1 stops it exiting
    // while idle; the log goes into the folder for the failure message.
    options.arguments = {"-n",
                         "-F",
                         config.string(),
                         "--daemonize=no",
                         "--exit-idle-time=-1",
                         "--use-pid-file=no",
                         "--log-target=file:" + (folder / "pa.log").string()};
    // Off the session bus, where two servers would claim the same name, and off the display,
    // where it would publish itself to every client.
    options.environment = {EnvironmentChange::set("XDG_RUNTIME_DIR", folder.string()),
                           EnvironmentChange::remove("DBUS_SESSION_BUS_ADDRESS"), EnvironmentChange::remove("DISPLAY"),
                           EnvironmentChange::remove("PULSE_SERVER")};
    Result<Process> started = Process::spawn(options);
    if (!started) return fail(started.error());
    Process server = std::move(started).value();
    auto give_up = std::chrono::steady_clock::now() + start_limit;
    // Both must exist before the server is usable: the socket for clients and the pipe for the
    // writer.
    while (!path_exists(socket_of(folder)) || !path_exists(pipe_of(folder))) {
        if (std::chrono::steady_clock::now() > give_up) {
            end(server);
            return fail("the sound server did not come up; its log: " + read_file(folder / "pa.log").value_or(""));
        }
        std::this_thread::sleep_for(10ms);
    }
    // The pipe source made its file; opened for both sides so that opening never blocks, and
    // without blocking so that feeding stays bounded.
    int writer = ::open(pipe_of(folder).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) {
        end(server);
        return fail("could not open the pipe source");
    }
    // The object takes ownership of the process and the pipe descriptor.
    return PrivateSoundServer(folder, std::move(server), writer);
}

PrivateSoundServer::PrivateSoundServer(std::filesystem::path folder, Process server, int writer)
    : m_folder(std::move(folder)), m_server(std::move(server)), m_writer(writer)
{}

PrivateSoundServer::PrivateSoundServer(PrivateSoundServer&& other) noexcept
    : m_folder(std::move(other.m_folder)), m_server(std::move(other.m_server)), m_writer(other.m_writer)
{
    // A moved-from optional still holds a Process, so it is reset; with writer set to -1 as well,
    // the source's destructor neither ends the server nor closes the descriptor.
    other.m_server.reset();
    other.m_writer = -1;
}

PrivateSoundServer::~PrivateSoundServer()
{
    stop();
    // The server is ended before the writer is closed.
    if (m_writer >= 0) ::close(m_writer);
}

std::string PrivateSoundServer::address() const { return "unix:" + socket_of(m_folder).string(); }

Status PrivateSoundServer::feed(std::string_view audio) const
{
    auto give_up = std::chrono::steady_clock::now() + feed_limit;
    std::size_t at = 0;
    while (at < audio.size()) {
        // The time left is recomputed on each pass, so the deadline covers the whole write and not
        // each chunk.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the sound server stopped reading its pipe source");
        pollfd wanted{m_writer, POLLOUT, 0};
        // A poll that times out or fails loops back to the deadline check above.
        if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) continue;
        // The descriptor is non-blocking, so a write can be partial; at advances by what was
        // taken.
        ssize_t written = ::write(m_writer, audio.data() + at, audio.size() - at);
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (written <= 0) return fail("could not write to the pipe source");
        at += static_cast<std::size_t>(written);
    }
    return {};
}

// After the first call m_server is empty, so later calls do nothing.
void PrivateSoundServer::stop()
{
    if (!m_server) return;
    end(*m_server);
    m_server.reset();
}

Result<std::string> flite_speech(std::string_view text, const std::filesystem::path& folder)
{
    std::filesystem::path wav = folder / "speech.wav";
    std::filesystem::path raw = folder / "speech.raw";
    ProcessOptions speak;
    speak.program = "flite";
    // flite writes a WAV file; sox then converts it to headerless 16 kHz mono signed 16-bit, and
    // "pad 0 1" adds one second of silence at the end.
    speak.arguments = {"-voice", "slt", "-t", std::string(text), "-o", wav.string()};
    ProcessOptions convert;
    convert.program = "sox";
    convert.arguments = {wav.string(), "-t", "raw",    "-r",         "16000", "-c", "1", "-b",
                         "16",         "-e", "signed", raw.string(), "pad",   "0",  "1"};
    for (const ProcessOptions& step : {speak, convert}) {
        Result<Process> started = Process::spawn(step);
        if (!started) return fail(started.error());
        auto ended = started->wait_until(std::chrono::steady_clock::now() + 30s);
        if (!ended || !*ended || !(*ended)->success()) {
            // Only a step that is still running at the deadline is killed and reaped; one that
            // exited with a failure is already done.
            if (ended && !*ended) (void)started->kill(SIGKILL), (void)started->wait();
            return fail(step.program + " did not make the speech");
        }
    }
    return read_file(raw);
}

bool sound_tools_installed()
{
    // Only these fixed paths are checked, not PATH.
    return path_exists("/usr/bin/pulseaudio") && path_exists("/usr/bin/flite") && path_exists("/usr/bin/sox");
}

} // namespace tovan::sound_testing
