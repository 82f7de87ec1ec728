#include "framework/linux_updater/update_test_hooks.h"

namespace tovan {

// A release build: the updater uses only the product's endpoint, key and the system's store.
UpdateTestHooks read_update_test_hooks() { return {}; }

} // namespace tovan
