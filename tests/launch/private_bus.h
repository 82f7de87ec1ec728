#pragma once

// A D-Bus bus of a test's own, for tests that play a desktop service (a notification server, a
// portal, a polkit authority, a tray host). Its configuration lists no service folder of the
// system's, only the one the test names, so a service that the machine has installed (Debian's
// xdg-desktop-portal, a notification daemon) can never be started on it to take the place of
// the test's own. Free of any test framework, so that the benchmarks may link it too.

#include "base/process.h"
#include "base/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tovan::launch {

class PrivateBus {
public:
    // Starts a bus with its configuration and socket in `folder` (made if missing). With
    // `service_folder`, the services described there can be started on demand; without, no
    // service can. Waits at most `limit` until the bus answers with its address.
    static Result<PrivateBus> start(const std::filesystem::path& folder,
                                    const std::optional<std::filesystem::path>& service_folder = std::nullopt,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    PrivateBus(PrivateBus&& other) noexcept;
    PrivateBus& operator=(PrivateBus&&) = delete;
    PrivateBus(const PrivateBus&) = delete;
    // Ends the bus (and so every service started on it that watches its bus).
    ~PrivateBus();

    // The address for DBUS_SESSION_BUS_ADDRESS (or DBUS_SYSTEM_BUS_ADDRESS).
    const std::string& address() const { return m_address; }

private:
    PrivateBus(Process daemon, std::string address) : m_daemon(std::move(daemon)), m_address(std::move(address)) {}
    std::optional<Process> m_daemon;
    std::string m_address;
};

// The bus configuration `PrivateBus` uses: a session-type bus listening on a socket in
// `folder`, open to its own user, with `service_folder` as its only service folder.
std::string private_bus_configuration(const std::filesystem::path& folder,
                                      const std::optional<std::filesystem::path>& service_folder);

} // namespace tovan::launch
