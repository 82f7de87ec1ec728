#pragma once

// A D-Bus bus of a test's own and the small fake desktop services on it
// (tests/e2e/fake_desktop_services.py, run by Debian's /usr/bin/python3, which has python3-dbus).
// The bus's configuration names no service folder but the test's own, so that nothing installed
// on the machine answers or is started on it; a service the test installs there is started on
// demand, as a desktop starts its notification server or polkit. Every wait is bounded.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"

namespace tovan::testing {

class PrivateBus {
public:
    // `folder` is made and holds the bus's socket, configuration, service folder and the fake
    // services' record; `script` is fake_desktop_services.py.
    PrivateBus(std::filesystem::path folder, std::filesystem::path script)
        : m_folder(std::move(folder)), m_script(std::move(script))
    {
        std::filesystem::create_directories(m_folder / "services");
        std::ofstream(m_folder / "bus.conf")
            << "<busconfig><type>session</type><listen>unix:path=" << (m_folder / "socket").string()
            << "</listen><auth>EXTERNAL</auth><servicedir>" << (m_folder / "services").string()
            << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        ProcessOptions options;
        options.program = "dbus-daemon";
        options.arguments = {"--nofork", "--config-file=" + (m_folder / "bus.conf").string()};
        Result<Process> daemon = Process::spawn(options);
        if (!daemon) {
            ADD_FAILURE() << "dbus-daemon: " << daemon.error();
            return;
        }
        m_daemon.emplace(std::move(daemon).value());
        if (!wait_until([&] { return std::filesystem::exists(m_folder / "socket"); }, std::chrono::seconds(10)))
            ADD_FAILURE() << "the private bus did not start";
    }
    ~PrivateBus()
    {
        stop_service();
        if (m_daemon) stop(*m_daemon);
        // Services the bus started on demand end with their bus; they are reaped by init.
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    std::string address() const { return "unix:path=" + (m_folder / "socket").string(); }
    std::filesystem::path record() const { return m_folder / "record.jsonl"; }

    // The JSON lines the fake services wrote.
    std::vector<nlohmann::json> records() const
    {
        std::vector<nlohmann::json> lines;
        std::ifstream in(record());
        for (std::string line; std::getline(in, line);) {
            nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
            if (!value.is_discarded()) lines.push_back(value);
        }
        return lines;
    }

    // Starts the fake service ("notifications" or "polkit" and its arguments) and waits until
    // it owns its name.
    void start_service(const std::vector<std::string>& arguments)
    {
        ProcessOptions options;
        options.program = "/usr/bin/python3";
        options.arguments = service_command(arguments);
        options.environment = {EnvironmentChange::set("DBUS_SESSION_BUS_ADDRESS", address())};
        Result<Process> service = Process::spawn(options);
        ASSERT_TRUE(service) << service.error();
        m_service.emplace(std::move(service).value());
        ASSERT_TRUE(wait_until([&] { return ready_lines() > m_started; }, std::chrono::seconds(20)))
            << "the fake service did not start";
        m_started = ready_lines();
    }

    void stop_service()
    {
        if (m_service) stop(*m_service);
        m_service.reset();
    }

    // Lets the bus start the fake service when something first asks for `name`.
    void install_service(const std::string& name, const std::vector<std::string>& arguments)
    {
        std::string exec;
        for (const std::string& word : service_command(arguments)) exec += " " + word;
        std::ofstream(m_folder / "services" / (name + ".service"))
            << "[D-BUS Service]\nName=" << name << "\nExec=/usr/bin/python3" << exec << "\n";
        // The bus reads its service folder again before it answers this.
        ProcessOptions reload;
        reload.program = "dbus-send";
        reload.arguments = {"--bus=" + address(), "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.ReloadConfig"};
        Result<Process> sent = Process::spawn(reload);
        ASSERT_TRUE(sent) << sent.error();
        Result<std::optional<ExitStatus>> ended = sent->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        ASSERT_TRUE(ended && *ended && (*ended)->success()) << "the bus did not reload its configuration";
    }

    // How many times a fake service owned its name on this bus.
    std::size_t ready_lines() const
    {
        std::size_t count = 0;
        for (const nlohmann::json& line : records()) count += line.contains("ready");
        return count;
    }

    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        auto give_up = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    // The service's arguments after the interpreter, with the record after the kind.
    std::vector<std::string> service_command(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command = {m_script.string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        command.insert(command.begin() + 2, record().string());
        return command;
    }

    static void stop(Process& process)
    {
        (void)process.kill(SIGKILL);
        (void)process.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }

    std::filesystem::path m_folder;
    std::filesystem::path m_script;
    std::size_t m_started = 0;
    std::optional<Process> m_daemon;
    std::optional<Process> m_service;
};

} // namespace tovan::testing
