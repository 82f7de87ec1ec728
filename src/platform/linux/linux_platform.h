#pragma once

// The desktop services on Linux, built on GTK 3. They need GTK to be initialised on the main
// thread (the GTK framework backend does that) and are used there only.

#include <memory>

#include "platform/platform.h"

namespace tovan {

// Appearance: GTK's dark-theme preference, which the framework's window theme operation sets
// for the whole application, and the GTK theme the windows are drawn with. GTK always holds a
// preference, so the requested appearance is never "none" here.
std::shared_ptr<Appearance> make_gtk_appearance();

// The GTK folder chooser dialog, shown without a parent and not blocking the main loop.
std::shared_ptr<FolderPicker> make_gtk_folder_picker();

// The keyboard monitors: Linux programs never see the Fn key, so the trust question answers false
// and no monitor is installed.
std::shared_ptr<KeyMonitor> make_linux_key_monitor();

PlatformServices linux_platform_services();

} // namespace tovan
