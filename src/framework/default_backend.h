#pragma once

// The backend the program runs on, as the build picked it: CMake's TOVAN_BACKEND chooses the
// GTK backend ("gtk", the desktop) or the fake one ("fake", in memory, nothing on screen).
// Link `tovan_framework_backend` to get the chosen one.

#include <memory>
#include <string_view>

#include "base/result.h"
#include "framework/backend.h"
#include "framework/updater.h"

namespace tovan {

// Main thread. Fails when the backend cannot start (the GTK backend without a display).
// `application_id` is the application's identifier, which names its desktop entry; the desktop
// groups the windows with that entry by it. `application_name` is the name people know it by.
Result<std::unique_ptr<Backend>> make_default_backend(std::string_view application_id,
                                                      std::string_view application_name);

// The updater facility that goes with the backend: on the desktop the real one (HTTPS, minisign
// signatures, folder install), on the fake backend none. Main thread, at start.
std::shared_ptr<UpdaterFacility> make_default_updater();

} // namespace tovan
