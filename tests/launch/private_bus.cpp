/*
 * Starts a test's own dbus-daemon. It writes a bus configuration into a folder, spawns the daemon
 * with its stdout piped, and takes the first line the daemon prints as the bus address, all within
 * one deadline. A PrivateBus owns the daemon, and SIGTERM is sent on destruction only while it
 * still holds one.
 */
#include "private_bus.h"

#include "base/text.h"
#include "shell_launch.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

namespace tovan::launch {

namespace {

// The first line the daemon prints (its address), read within the deadline.
Result<std::string> read_address(const Fd& output, std::chrono::steady_clock::time_point deadline)
{
    std::string text;
    while (text.find('\n') == std::string::npos) {
        // Recomputed each round, so EINTR retries and empty polls never stretch the overall
        // deadline; with 300 ms left, poll waits at most 300 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the bus gave no address in time");
        pollfd ready{output.get(), POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return fail("could not wait for the bus: " + os_error_text(errno));
        if (polled == 0) continue;
        char buffer[256];
        ssize_t got = ::read(output.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("could not read the bus's address: " + os_error_text(errno));
        // End of file before any newline means the daemon closed its stdout without printing a
        // whole address.
        if (got == 0) return fail("the bus ended before it gave its address");
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n'));
}

} // namespace

std::string private_bus_configuration(const std::filesystem::path& folder,
                                      const std::optional<std::filesystem::path>& service_folder)
{
    // Paths are escaped as markup text so that &, < or > in a folder name still give valid XML.
    std::string configuration = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig>\n"
                                "  <type>session</type>\n"
                                "  <listen>unix:path=" +
                                escape_markup_text((folder / "bus").string()) +
                                "</listen>\n"
                                "  <auth>EXTERNAL</auth>\n";
    if (service_folder)
        configuration += "  <servicedir>" + escape_markup_text(service_folder->string()) + "</servicedir>\n";
    // Any connection may send anywhere, eavesdrop and own any name, so a test can claim whichever
    // service name it plays.
    configuration += "  <policy context=\"default\">\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n";
    return configuration;
}

Result<PrivateBus> PrivateBus::start(const std::filesystem::path& folder,
                                     const std::optional<std::filesystem::path>& service_folder,
                                     std::chrono::milliseconds limit)
{
    // Fixed before the folder and file are made, so writing the configuration counts against limit
    // too.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("could not make " + folder.string() + ": " + error.message());
    std::filesystem::path configuration = folder / "bus.conf";
    {
        std::ofstream out(configuration, std::ios::trunc);
        out << private_bus_configuration(folder, service_folder);
        if (!out.flush()) return fail("could not write " + configuration.string());
    }
    ProcessOptions options;
    options.program = "dbus-daemon";
    // --print-address=1 writes the address to descriptor 1, the pipe; --nofork keeps the daemon as
    // the spawned process that stop_process acts on.
    options.arguments = {"--nofork", "--nopidfile", "--nosyslog", "--print-address=1",
                         "--config-file=" + configuration.string()};
    options.standard_output = StandardOutput::Pipe;
    Result<Process> started = Process::spawn(options);
    if (!started) return fail("could not start dbus-daemon: " + started.error());
    Process daemon = std::move(started).value();
    std::optional<Fd> output = daemon.take_stdout();
    Result<std::string> address = output ? read_address(*output, deadline) : fail("dbus-daemon has no output");
    // No PrivateBus will own the daemon on this path, so it is killed before returning.
    if (!address || address->empty()) {
        stop_process(daemon, SIGKILL);
        return fail(address ? std::string("the bus gave an empty address") : address.error());
    }
    return PrivateBus(std::move(daemon), std::move(address).value());
}

// Exchanging the daemon for none leaves the source with nothing to stop in its destructor.
PrivateBus::PrivateBus(PrivateBus&& other) noexcept
    : m_daemon(std::exchange(other.m_daemon, std::nullopt)), m_address(std::move(other.m_address))
{}

PrivateBus::~PrivateBus()
{
    if (m_daemon) stop_process(*m_daemon, SIGTERM);
}

} // namespace tovan::launch
