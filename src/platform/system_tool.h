#pragma once

// Starting the desktop's command-line tools without waiting for them.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovan {

// The tool that opens a URL with the user's preferred application on this desktop.
inline constexpr std::string_view URL_OPEN_TOOL = "xdg-open";

// Starts `program` (looked up in PATH when it has no slash) with `arguments` and returns at
// once. The child shares this process's standard input, output and error and no other
// descriptor, and starts with default signal handling. A detached thread waits for it, so it
// leaves no zombie behind. Answers the child's process id, or the system's error text. Any
// thread.
Result<pid_t> start_detached_tool(const std::string& program, const std::vector<std::string>& arguments);

} // namespace tovan
