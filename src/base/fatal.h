#pragma once

// The end of the process on an error it cannot go on from (a thread that cannot be started, an
// application that cannot be built): the message goes to standard error as one line, the
// registered clean-up runs, and the process ends at once, without unwinding anything.

#include <functional>
#include <string_view>

namespace tovan {

[[noreturn]] void fatal_error(std::string_view message);

// What must not outlive the process even when it ends on a fatal error (the program kills the
// Studio children it started). It must be quick and must not end the process itself. A later
// call replaces the step; it runs at most once, on the thread that hit the fatal error. Any
// thread.
void set_fatal_cleanup(std::function<void()> cleanup);

} // namespace tovan
