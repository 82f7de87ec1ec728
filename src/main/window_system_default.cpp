/*
 * Opens the window system by returning the framework's default backend unchanged.
 */
#include "main/window_system.h"

#include "framework/default_backend.h"

namespace tovan {

Result<std::unique_ptr<Backend>> open_window_system() { return make_default_backend(); }

} // namespace tovan
