#pragma once

// Watches where the engine's script message replies are released. The test program defines
// webkit_script_message_reply_unref itself, so every call the shell makes reaches this probe
// first (the program's own symbols come before a library's), which notes the thread and hands
// the call on to WebKit's function.

#include <cstddef>

namespace tovan::test {

// Releases of a script message reply made on a thread other than the process's main thread,
// since the program started.
std::size_t replies_released_off_main_thread();

} // namespace tovan::test
