#pragma once

// Watching raw key events beyond the global shortcuts, for the Fn key: whether the system trusts
// the program to see keys typed in other programs, and monitors of key-down and modifier-change
// events inside the program (local) and in other programs (global).
//
// Events carry the desktop's own codes: `type` 10 is a key going down and 12 a change of the
// modifier keys; `key_code` 63 is the Fn key; bit 23 (0x800000) of `modifier_flags` is set while
// Fn is held. Main thread only; handlers run on the main thread.

#include <cstdint>
#include <functional>

namespace tovan {

struct MonitoredKeyEvent {
    std::uint32_t type = 0;
    std::uint16_t key_code = 0;
    std::uint64_t modifier_flags = 0;
};

enum class MonitorScope { Global, Local };

class KeyMonitor {
public:
    using Handler = std::function<void(const MonitoredKeyEvent&)>;

    virtual ~KeyMonitor() = default;

    // Whether the user lets the program watch the keyboard (the accessibility trust). Asking
    // does not prompt the user.
    virtual bool accessibility_trusted() = 0;
    // Installs a monitor of key-down and modifier-change events for the life of the process.
    // False when the system gave no monitor.
    virtual bool add_monitor(MonitorScope scope, Handler handler) = 0;
};

} // namespace tovan
