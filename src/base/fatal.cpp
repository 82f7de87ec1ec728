#include "base/fatal.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace tovan {
namespace {

struct FatalCleanup {
    std::mutex mutex;
    std::function<void()> step;
    std::atomic<bool> ran{false};
};

// Never destroyed: a fatal error may come from a thread while the process is exiting.
FatalCleanup& fatal_cleanup()
{
    static auto* cleanup = new FatalCleanup;
    return *cleanup;
}

} // namespace

void set_fatal_cleanup(std::function<void()> cleanup)
{
    FatalCleanup& slot = fatal_cleanup();
    std::lock_guard lock(slot.mutex);
    slot.step = std::move(cleanup);
}

void fatal_error(std::string_view message)
{
    log_line(LogLevel::Error, log_prefix::none, message);
    FatalCleanup& slot = fatal_cleanup();
    // A fatal error inside the clean-up itself ends the process without running it again.
    if (!slot.ran.exchange(true)) {
        std::function<void()> step;
        {
            std::lock_guard lock(slot.mutex);
            step = slot.step;
        }
        if (step) step();
    }
    std::abort();
}

} // namespace tovan
