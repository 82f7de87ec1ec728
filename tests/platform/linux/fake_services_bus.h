#pragma once

// The small fake desktop services (tests/e2e/fake_desktop_services.py, run by Debian's
// /usr/bin/python3, which has python3-dbus) on a bus of a test's own. The bus knows no service
// folder but the test's, so nothing installed on the machine answers or is started on it; a
// service the test installs there is started on demand, as a desktop starts its notification
// server or polkit. Every wait is bounded.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "private_bus.h"
#include "shell_launch.h"

namespace tovan::testing {

class FakeServicesBus {
public:
    // `folder` is made and holds the bus, its service folder and the fake services' record;
    // `script` is fake_desktop_services.py.
    FakeServicesBus(std::filesystem::path folder, std::filesystem::path script)
        : m_folder(std::move(folder)), m_script(std::move(script))
    {
        std::filesystem::create_directories(m_folder / "services");
        Result<launch::PrivateBus> bus = launch::PrivateBus::start(m_folder, m_folder / "services");
        if (!bus) {
            ADD_FAILURE() << "the private bus did not start: " << bus.error();
            return;
        }
        m_bus.emplace(std::move(bus).value());
    }
    ~FakeServicesBus() { stop_service(); }
    FakeServicesBus(const FakeServicesBus&) = delete;
    FakeServicesBus& operator=(const FakeServicesBus&) = delete;

    std::string address() const { return m_bus ? m_bus->address() : std::string(); }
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
        ASSERT_TRUE(launch::wait_for([&] { return ready_lines() > m_started; }, std::chrono::seconds(20)))
            << "the fake service did not start";
        m_started = ready_lines();
    }

    void stop_service()
    {
        if (m_service) launch::stop_process(*m_service, SIGKILL);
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
        reload.arguments = {"--bus=" + address(), "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.ReloadConfig"};
        Result<Process> sent = Process::spawn(reload);
        ASSERT_TRUE(sent) << sent.error();
        Result<std::optional<ExitStatus>> ended =
            sent->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        ASSERT_TRUE(ended && *ended && (*ended)->success()) << "the bus did not reload its configuration";
    }

    // How many times a fake service owned its name on this bus.
    std::size_t ready_lines() const
    {
        std::size_t count = 0;
        for (const nlohmann::json& line : records()) count += line.contains("ready");
        return count;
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

    std::filesystem::path m_folder;
    std::filesystem::path m_script;
    std::size_t m_started = 0;
    std::optional<launch::PrivateBus> m_bus;
    std::optional<Process> m_service;
};

} // namespace tovan::testing
