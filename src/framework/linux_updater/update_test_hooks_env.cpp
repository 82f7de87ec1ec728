#include "framework/linux_updater/update_test_hooks.h"

#include <cstdlib>

// CMake lets only Debug builds carry the hooks; an optimised build that got here anyway stops.
#ifdef NDEBUG
#error "The update test hooks are for Debug builds only."
#endif

namespace tovan {

namespace {

std::optional<std::string> variable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

} // namespace

UpdateTestHooks read_update_test_hooks()
{
    UpdateTestHooks hooks;
    hooks.endpoint = variable("TOVAN_TEST_UPDATE_ENDPOINT");
    hooks.public_key = variable("TOVAN_TEST_UPDATE_PUBLIC_KEY");
    if (std::optional<std::string> ca = variable("TOVAN_TEST_UPDATE_CA_FILE")) hooks.ca_file = *ca;
    return hooks;
}

} // namespace tovan
