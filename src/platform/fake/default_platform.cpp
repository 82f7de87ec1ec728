/*
 * In the fake build, the default services are those of a fresh FakePlatform.
 */
#include "platform/default_platform.h"

#include "platform/fake/fake_platform.h"

namespace tovan {

PlatformServices make_default_platform() { return FakePlatform{}.services(); }

} // namespace tovan
