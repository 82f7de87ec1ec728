#pragma once

// The command gateway: every page command that the permission check lets through arrives here.
//
// Each of the 30 commands has one entry in the command table: how its body runs, the arguments
// it reads (in order) and its body. The gateway reads the arguments before the body runs, on
// the thread the body runs on, so that a malformed argument is reported (with the argument
// reader's text) before the body checks its caller. The body then checks the caller, does its
// work and answers the page exactly once through `call.reply`: a JSON value resolves the page's
// promise, a sentence rejects it.
//
// The command table is the only thing the gateway owns: each feature exports its bodies and
// argument lists from its own header.
//
// A command whose feature is not part of this build has no body. Such a call still has its
// arguments read, then it is rejected with not_available_text(name): the page learns that the
// feature is missing instead of a pretended success. Adding a feature means filling in the body
// of its entries in gateway.cpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/command.h"

namespace tovan {

enum class RunsOn {
    // To its end inside dispatch_command, answering before it returns; for short work only.
    MainThread,
    // One task of the application's runtime per call, on a worker thread; not waited for.
    Task,
    // As Task, in the runtime's blocking pool: for bodies that wait on the user or the system
    // for long, which would otherwise hold a worker.
    BlockingTask,
};

struct CommandEntry {
    std::string_view name;
    RunsOn runs_on;
    std::span<const ArgSpec> arguments;
    // Null while the command's feature is not part of this build.
    CommandBody body;
};

// All 30 commands, sorted by name.
std::span<const CommandEntry> command_table();

// The entry whose name is exactly `name` (case and every byte count), or null.
const CommandEntry* find_command(std::string_view name);

// The rejection of a command that has no body in this build.
std::string not_available_text(std::string_view name);

// The application's command handler, called by the bridge on the main thread. False for a name
// that is not a command (the call is left untouched); true once the call has been answered or
// its task started.
bool dispatch_command(CommandCall& call);

} // namespace tovan
