#include "platform/linux/linux_platform.h"

namespace tovan {
namespace {

// The Fn key is handled inside the keyboard on Linux desktops and never reaches programs, so no
// trust can be granted and no monitor could see it.
class LinuxKeyMonitor final : public KeyMonitor {
public:
    bool accessibility_trusted() override { return false; }
    bool add_monitor(MonitorScope, Handler) override { return false; }
};

} // namespace

std::shared_ptr<KeyMonitor> make_linux_key_monitor() { return std::make_shared<LinuxKeyMonitor>(); }

} // namespace tovan
