#pragma once

// Replacing the running process with a fresh start of the same program.

#include "base/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tovan {

// The arguments the process was started with, the program name included (from /proc).
Result<std::vector<std::string>> current_process_arguments();

// The program file this process runs. When an update has replaced the file since the start,
// this is the new file at the same path.
Result<std::filesystem::path> current_program_file();

// The program file as it was when this function was first called. An update that exchanges the
// installation folder moves the running file away, so a restart must use the path it started
// from; call this early, before any update can run.
Result<std::filesystem::path> startup_program_file();

// Starts the program file afresh with `arguments` in place of this process; the environment is
// kept and every inherited descriptor but the standard three is closed. Answers only when the
// start failed.
Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

} // namespace tovan
