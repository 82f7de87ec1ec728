#pragma once

// A desktop portal of a test's own: a private session bus (on which nothing installed on the
// machine can be started), Debian's xdg-desktop-portal frontend on it, and behind the frontend either the fake GlobalShortcuts backend
// (fake_global_shortcuts.py) or no backend at all. The test drives the fake's keys and reads
// its record of calls. Everything is stopped when the object goes.

#include "base/process.h"
#include "base/result.h"
#include "private_bus.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::portal_testing {

// dbus-daemon, gdbus, Debian's python3 and xdg-desktop-portal are installed; otherwise the
// reason a test skips.
std::optional<std::string> missing_portal_tools();

enum class PortalBackend { FakeShortcuts, None };

class PrivatePortal {
public:
    // Starts the bus, the fake backend (answering BindShortcuts in `mode`: bind, silent,
    // cancel or none) and the frontend in `folder`, waiting (bounded) for each.
    static Result<PrivatePortal> start(const std::filesystem::path& folder, PortalBackend backend,
                                       std::string_view mode = "bind");
    PrivatePortal(PrivatePortal&& other) noexcept;
    PrivatePortal& operator=(PrivatePortal&&) = delete;
    ~PrivatePortal();

    // The value for DBUS_SESSION_BUS_ADDRESS.
    std::string bus_address() const;

    // The desktop's side, through the fake backend: a press, a release and a new key of the
    // shortcut whose id is `id` (the registered canonical text), and how it answers bindings.
    Status press(std::string_view id) const;
    Status release(std::string_view id) const;
    Status change(std::string_view id, std::string_view trigger) const;
    Status set_mode(std::string_view mode) const;
    // The fake backend's calls so far, one JSON object each ({"call": ...}).
    std::vector<nlohmann::json> calls() const;
    // Waits (bounded) until the calls hold one for which `wanted` answers true.
    bool wait_for_call(const std::function<bool(const nlohmann::json&)>& wanted, std::chrono::milliseconds limit) const;
    // What the frontend and the fake wrote, for failure messages.
    std::string log() const;

private:
    explicit PrivatePortal(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    Status control(std::string_view method, const std::vector<std::string>& arguments) const;

    std::filesystem::path m_folder;
    // In the order they stop: the frontend, the backend, then the bus.
    std::optional<Process> m_frontend;
    std::optional<Process> m_backend;
    std::optional<launch::PrivateBus> m_bus;
};

} // namespace tovan::portal_testing
