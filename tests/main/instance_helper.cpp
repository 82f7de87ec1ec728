// Runs the start's single-instance steps as the program does, with the environment and
// arguments it was given, and reports on standard output, one line each:
//   "handed-over"            a running instance took over; exits with status 0
//   "alone"                  could neither hand over nor listen
//   "listening"              became the running instance
//   "request <action|show>"  a later start reached it (with the action it left, or none)
// A running or lone helper ends when its standard input ends.

#include <poll.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "main/desktop_action.h"
#include "main/instance_start.h"
#include "base/host_context.h"

namespace {

constexpr std::string_view test_identifier = "org.tovan.test";
constexpr int input_poll_ms = 20;

void say(std::string line)
{
    line += "\n";
    std::string_view rest(line);
    while (!rest.empty()) {
        ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

// True once standard input has ended (or failed).
bool input_ended()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, input_poll_ms) <= 0) return false;
    char buffer[64];
    return ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace tovan;
    std::vector<std::string> arguments(argv, argv + argc);
    HostContext host = HostContext::current();
    std::uint16_t port = startup_studio_port(host);
    InstanceStart start = start_single_instance(arguments, host, test_identifier, port, system_clock());
    if (start.handed_over) {
        say("handed-over");
        return 0;
    }
    say(start.requests ? "listening" : "alone");
    while (!input_ended()) {
        if (!start.requests) continue;
        while (start.requests->try_receive()) {
            auto action = take_desktop_action(start.action_file, system_clock().wall_now());
            say("request " + std::string(action ? desktop_action_word(*action) : "show"));
        }
    }
    return 0;
}
