#pragma once

// Hands each feature the desktop services it uses. The program builds the desktop's set
// (platform/default_platform.h) once its window system is open and before any window exists;
// tests hand out fakes the same way. No feature sees the set as a whole.

#include "framework/app_handle.h"
#include "platform/platform.h"

namespace tovan {

// Each feature keeps the first services it was given; a second call changes nothing.
void setup_platform_services(const AppHandle& app, const PlatformServices& platform);

} // namespace tovan
