/*
 * Builds the rejection text for a command call that no handler took.
 */
#include "framework/command.h"

namespace tovan {

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

} // namespace tovan
