#pragma once

// The backend the program runs on, as the build picked it: CMake's TOVAN_BACKEND chooses the
// GTK backend ("gtk", the desktop) or the fake one ("fake", in memory, nothing on screen).
// Link `tovan_framework_backend` to get the chosen one.

#include <memory>

#include "base/result.h"
#include "framework/backend.h"

namespace tovan {

// Main thread. Fails when the backend cannot start (the GTK backend without a display).
Result<std::unique_ptr<Backend>> make_default_backend();

} // namespace tovan
