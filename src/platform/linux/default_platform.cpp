/*
 * Makes the Linux services the program's default platform.
 */
#include "platform/default_platform.h"

#include "platform/linux/linux_platform.h"

namespace tovan {

PlatformServices make_default_platform() { return linux_platform_services(); }

} // namespace tovan
