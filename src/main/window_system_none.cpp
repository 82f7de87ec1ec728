/*
 * Opens no window system: every call fails with one sentence.
 */
#include "main/window_system.h"

namespace tovan {

Result<std::unique_ptr<Backend>> open_window_system()
{
    return fail("this build has no window system backend");
}

} // namespace tovan
