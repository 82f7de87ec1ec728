#pragma once

// What the decision confirmation tests share: a Studio double on a loopback port that records
// every request and answers as the test says, an identity file for it, and an application on
// the fake backend whose decision check runs on a manual clock with tracked threads.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../base/scratch_folder.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "confirm/decision_check.h"
#include "shell_app.h"

namespace tovan::confirm_testing {

using namespace std::chrono_literals;

inline constexpr auto real_limit = 10s;
inline constexpr std::string_view identity_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct StudioRequest {
    std::string path;
    std::string head;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Serves any number of connections, one at a time, from a thread. `answer` gives the whole
// reply for a request (or an empty text to close without a word). Every wait is bounded.
class StudioDouble {
public:
    using Answer = std::function<std::string(const StudioRequest&)>;

    explicit StudioDouble(Answer answer) : m_answer(std::move(answer))
    {
        m_listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener.get(), 16) != 0)
            ADD_FAILURE() << "could not listen on a loopback port";
        socklen_t length = sizeof address;
        ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~StudioDouble() { stop(); }
    StudioDouble(const StudioDouble&) = delete;
    StudioDouble& operator=(const StudioDouble&) = delete;

    std::uint16_t port() const { return m_port; }

    void stop()
    {
        m_stopping = true;
        if (m_thread.joinable()) m_thread.join();
    }

    std::vector<StudioRequest> requests(std::string_view path = "") const
    {
        std::lock_guard lock(m_mutex);
        std::vector<StudioRequest> found;
        for (const StudioRequest& request : m_requests)
            if (path.empty() || request.path == path) found.push_back(request);
        return found;
    }

    // Waits (real time, bounded) until `count` requests to `path` have arrived.
    bool wait_for(std::string_view path, std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, real_limit, [&] {
            std::size_t seen = 0;
            for (const StudioRequest& request : m_requests) seen += request.path == path;
            return seen >= count;
        });
    }

    static std::string reply(std::string_view status_line, std::string_view body)
    {
        return std::string(status_line) + "\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
    }

private:
    bool readable(int fd, int timeout_ms)
    {
        pollfd watched{fd, POLLIN, 0};
        return ::poll(&watched, 1, timeout_ms) > 0;
    }

    void serve()
    {
        while (!m_stopping) {
            if (!readable(m_listener.get(), 50)) continue;
            Fd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            StudioRequest request;
            if (!read_request(connection.get(), request)) continue;
            std::string answer = m_answer(request);
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
            }
            m_changed.notify_all();
            std::string_view rest = answer;
            while (!rest.empty()) {
                ssize_t sent = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
                if (sent <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(sent));
            }
        }
    }

    bool read_request(int fd, StudioRequest& request)
    {
        std::string received;
        std::size_t wanted = std::string::npos;
        char buffer[4096];
        auto give_up = std::chrono::steady_clock::now() + real_limit;
        while (received.size() < wanted && std::chrono::steady_clock::now() < give_up) {
            if (!readable(fd, 50)) continue;
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
            std::size_t end = received.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::size_t length = received.find("Content-Length: ");
            wanted =
                end + 4 + (length != std::string::npos && length < end ? std::stoul(received.substr(length + 16)) : 0);
        }
        std::size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        request.head = received.substr(0, end);
        request.body = received.substr(end + 4);
        std::size_t space = request.head.find(' ');
        request.path = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
        return true;
    }

    Answer m_answer;
    Fd m_listener;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<StudioRequest> m_requests;
    std::thread m_thread;
};

// The identity file the Studio writes for `port` into the Studio data folder.
inline void write_identity_file(const std::filesystem::path& data_folder, std::uint16_t port,
                                std::string_view key = identity_key)
{
    std::filesystem::create_directories(data_folder / "studio-identity");
    nlohmann::json record = {{"product", "tovan-studio"}, {"port", port}, {"key", key}};
    std::filesystem::path file = data_folder / "studio-identity" / (std::to_string(port) + ".json");
    std::ofstream(file) << record.dump();
    // The Studio writes it for its user alone; the shell trusts no other.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

inline ConfirmKey test_confirm_key() { return hmac_sha256(identity_key, "tovan-decision-confirm-key-v1"); }

inline std::string hex_of(std::string_view text)
{
    return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// An application on the fake backend with the real gateway, the fake desktop services and a
// decision check on a manual clock whose threads the test tracks. The Studio data folder is a
// scratch folder; `studio_port` names the port the confirm key is derived for.
class ConfirmTest : public testing::ShellApp {
protected:
    void SetUp() override
    {
        // The application data folder follows XDG_DATA_HOME; each test runs in a process of its own.
        ::setenv("XDG_DATA_HOME", (data / "xdg").c_str(), 1);
        start();
        ConfirmSettings settings;
        settings.clock = &clock;
        settings.host = HostContext::fixed({{"QMP_DATA_DIR", (data / "studio").string()}}, std::nullopt);
        settings.spawn_thread = [this](const std::string&, std::function<void()> body) { track(std::move(body)); };
        settings.wait_limits.read = 2s;
        app().manage<DecisionCheck>(std::move(settings));
    }

    void TearDown() override
    {
        // The loops end with the application; sleepers on the manual clock are woken until then.
        application.reset();
        auto give_up = std::chrono::steady_clock::now() + real_limit;
        while (running.load() > 0 && std::chrono::steady_clock::now() < give_up) {
            clock.advance(1h);
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(running.load(), 0) << "a decision thread did not end";
        for (std::thread& thread : threads) thread.join();
    }

    void track(std::function<void()> body)
    {
        running.fetch_add(1);
        std::lock_guard lock(threads_mutex);
        threads.emplace_back([this, body = std::move(body)] {
            body();
            running.fetch_sub(1);
        });
    }

    std::filesystem::path studio_folder() const { return data / "studio"; }
    std::filesystem::path app_folder() const { return app().app_data_dir().value_or(data / "none"); }
    std::shared_ptr<DecisionCheck> check_state() { return decision_check_state(app()); }

    ManualClock clock;
    ScratchFolder data;
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    std::atomic<int> running{0};
};

} // namespace tovan::confirm_testing
