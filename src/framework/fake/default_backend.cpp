/*
 * Makes the in-memory FakeBackend the default, ignoring both string arguments, and offers no
 * updater (null).
 */
#include "framework/default_backend.h"

#include "framework/fake/fake_backend.h"

namespace tovan {

Result<std::unique_ptr<Backend>> make_default_backend(std::string_view, std::string_view)
{
    return std::unique_ptr<Backend>(std::make_unique<FakeBackend>());
}

std::shared_ptr<UpdaterFacility> make_default_updater() { return nullptr; }

} // namespace tovan
