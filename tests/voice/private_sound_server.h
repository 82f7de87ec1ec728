#pragma once

// A PulseAudio server of a test's own: user mode in a private runtime folder, off the session bus
// and the display, with a null sink as its default output and a pipe source as its default input.
// The test feeds the pipe with audio; what it feeds is what a recording hears.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace tovan::sound_testing {

class PrivateSoundServer {
public:
    // Starts the server with `folder` as its runtime folder and waits (bounded) for its socket
    // and its pipe.
    static Result<PrivateSoundServer> start(const std::filesystem::path& folder);
    PrivateSoundServer(PrivateSoundServer&& other) noexcept;
    PrivateSoundServer& operator=(PrivateSoundServer&&) = delete;
    ~PrivateSoundServer();

    const std::filesystem::path& runtime_folder() const { return m_folder; }
    // The value for PULSE_SERVER.
    std::string address() const;
    // Writes 16 kHz mono s16le samples into the pipe source, waiting (bounded) while the server
    // reads.
    Status feed(std::string_view audio) const;
    // Ends the server and reaps it (bounded); nothing once it ended.
    void stop();

private:
    PrivateSoundServer(std::filesystem::path folder, Process server, int writer);

    std::filesystem::path m_folder;
    std::optional<Process> m_server;
    int m_writer = -1;
};

// `text` spoken by flite's "slt" voice as 16 kHz mono s16le samples, followed by a second of
// silence (a pipe source whose writer falls silent stalls its readers). Made in `folder`.
Result<std::string> flite_speech(std::string_view text, const std::filesystem::path& folder);

// pulseaudio, flite and sox are installed.
bool sound_tools_installed();

} // namespace tovan::sound_testing
