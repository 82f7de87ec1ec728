#pragma once

// The end of the process on an error it cannot go on from (a thread that cannot be started, an
// application that cannot be built): the message goes to standard error as one line and the
// process ends at once, without unwinding anything.

#include <string_view>

namespace tovan {

[[noreturn]] void fatal_error(std::string_view message);

} // namespace tovan
