#pragma once

// The desktop services the program registers, as the build picked them: the Linux ones beside
// the GTK window system, the scripted fakes beside the fake one. Link `tovan_platform_default`
// to get the chosen ones.

#include "platform/platform.h"

namespace tovan {

// Main thread, once the window system has started (the Linux services need GTK).
PlatformServices make_default_platform();

} // namespace tovan
