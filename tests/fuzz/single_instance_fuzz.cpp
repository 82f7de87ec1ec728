// The instance socket's two readers, on any bytes over a real socket.
//
// The running instance's listener reads what a later start sends: it answers "ok\n" and
// queues one request exactly when the first five bytes are "show\n", and otherwise answers
// nothing and queues nothing. A later start reads what the instance answers: it was handed
// over exactly when the first three bytes are "ok\n".

#include "main/single_instance.h"
#include "base/fd.h"
#include "tests/fuzz/fuzz_check.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using tovan::Fd;
using tovan::InstanceSignal;
using tovan::fuzz::printable;

struct Sockets {
    std::filesystem::path folder;
    std::filesystem::path listener; // served by listen_for_instances
    std::filesystem::path answerer; // served by this harness with the input as the answer
    tovan::InstanceRequests requests;
    Fd answerer_socket;
};

sockaddr_un address_of(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    FUZZ_CHECK(path.native().size() < sizeof address.sun_path, "socket path too long: " + path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

Sockets& sockets()
{
    static Sockets made = [] {
        Sockets s;
        std::string folder = (std::filesystem::temp_directory_path() / "tovan-fuzz-instance-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(folder.data()) != nullptr, std::strerror(errno));
        s.folder = folder;
        s.listener = s.folder / "listener.sock";
        s.answerer = s.folder / "answerer.sock";
        auto listened = tovan::listen_for_instances(s.listener);
        FUZZ_CHECK(listened.requests.has_value(), std::strerror(listened.error_number));
        s.requests = *listened.requests;
        s.answerer_socket = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address = address_of(s.answerer);
        FUZZ_CHECK(::bind(s.answerer_socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(s.answerer_socket.get(), 4) == 0,
                   std::strerror(errno));
        return s;
    }();
    return made;
}

void send_all(int fd, std::string_view bytes)
{
    // The other side may close early; what it did not read is simply not delivered.
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Everything until the other side closes; a reset after its answer counts as the end.
std::string receive_all(int fd)
{
    std::string received;
    char buffer[256];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

void check_listener(std::string_view request)
{
    Sockets& s = sockets();
    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = address_of(s.listener);
    FUZZ_CHECK(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
               std::strerror(errno));
    send_all(client.get(), request);
    ::shutdown(client.get(), SHUT_WR);
    std::string answer = receive_all(client.get());

    // The listener queues the request before it closes the connection.
    bool is_show = request.starts_with("show\n");
    FUZZ_CHECK(answer == (is_show ? "ok\n" : ""), "request " + printable(request) + " answered " + printable(answer));
    bool queued = s.requests.try_receive().has_value();
    FUZZ_CHECK(queued == is_show, "request " + printable(request) + (queued ? " queued" : " not queued"));
    FUZZ_CHECK(!s.requests.try_receive(), "request " + printable(request) + " queued twice");
}

// A stand-in for a running instance: for each answer it is given it takes one connection,
// reads the request and sends the answer. It reads the request before answering, so that
// closing never resets the connection before the start has read the answer.
struct StandInInstance {
    tovan::Channel<std::string> answers;
    tovan::Channel<std::string> heard;
};

StandInInstance& stand_in()
{
    static StandInInstance* made = [] {
        auto* instance = new StandInInstance;
        int listener = sockets().answerer_socket.get();
        std::thread([instance, listener] {
            while (auto answer = instance->answers.receive()) {
                Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                char request[5];
                std::size_t held = 0;
                while (connection && held < sizeof request) {
                    ssize_t got = ::recv(connection.get(), request + held, sizeof request - held, 0);
                    if (got < 0 && errno == EINTR) continue;
                    if (got <= 0) break;
                    held += static_cast<std::size_t>(got);
                }
                if (connection) send_all(connection.get(), *answer);
                connection.reset();
                instance->heard.send(std::string(request, held));
            }
        }).detach();
        return instance;
    }();
    return *made;
}

void check_signal(std::string_view answer)
{
    StandInInstance& instance = stand_in();
    instance.answers.send(std::string(answer));
    InstanceSignal signal = tovan::signal_running_instance(sockets().answerer);
    auto heard = instance.heard.receive_for(std::chrono::seconds(5));
    FUZZ_CHECK(heard == "show\n", "the start sent " + (heard ? printable(*heard) : "nothing within 5 s"));
    InstanceSignal expected = answer.starts_with("ok\n") ? InstanceSignal::HandedOver : InstanceSignal::ExchangeFailed;
    FUZZ_CHECK(signal == expected,
               "answer " + printable(answer) + " gave signal " + std::to_string(static_cast<int>(signal)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = tovan::fuzz::as_text(data, size);
    check_listener(input);
    check_signal(input);
    return 0;
}
