#pragma once

// A Studio-like site on 127.0.0.1 for the GTK tests, served by a thread of the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace tovan::test {

// A TCP socket listening on 127.0.0.1 at a port the system chose, which goes to `port`.
inline int listen_on_loopback(int backlog, int& port)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener, backlog);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// Each request gets the page of its path; "/redirect" sends it to an outside address, and each
// path of `redirects` to the address given for it.
class LoopbackSite {
public:
    explicit LoopbackSite(std::map<std::string, std::string> pages, std::map<std::string, std::string> redirects = {})
        : m_pages(std::move(pages)), m_redirects(std::move(redirects))
    {
        m_socket = listen_on_loopback(16, m_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~LoopbackSite()
    {
        m_stopping = true;
        shutdown(m_socket, SHUT_RDWR);
        close(m_socket);
        m_thread.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int port() const { return m_port; }

private:
    void serve()
    {
        while (!m_stopping) {
            int connection = accept(m_socket, nullptr, nullptr);
            if (connection < 0) return;
            timeval limit{2, 0};
            setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string request;
            char buffer[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            // The engine may open a connection and drop it unused, for a load it replaced.
            if (request.size() < 5) {
                close(connection);
                continue;
            }
            std::string path = request.substr(4, request.find(' ', 4) - 4);
            std::string reply;
            auto page = m_pages.find(path);
            auto redirect = m_redirects.find(path);
            if (path == "/redirect")
                reply = "HTTP/1.0 302 Found\r\nLocation: https://outside.invalid/landing?token=abc\r\n\r\n";
            else if (redirect != m_redirects.end())
                reply = "HTTP/1.0 302 Found\r\nLocation: " + redirect->second + "\r\nContent-Length: 0\r\n\r\n";
            else if (page != m_pages.end())
                reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                        std::to_string(page->second.size()) + "\r\n\r\n" + page->second;
            else
                reply = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(connection);
        }
    }

    std::map<std::string, std::string> m_pages;
    std::map<std::string, std::string> m_redirects;
    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

} // namespace tovan::test
