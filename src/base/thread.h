#pragma once

// How the program starts its threads.

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace tovan {

// Starts a detached thread named `name` (cut to the system's 15 characters) running `body`.
// `stack_bytes` of 0 keeps the system's default stack size. Fails with "failed to spawn thread",
// which callers treat as fatal. `body` must not throw.
Status spawn_detached_thread(const std::string& name, std::function<void()> body,
                             std::size_t stack_bytes = 0);

} // namespace tovan
