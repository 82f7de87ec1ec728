#pragma once

// One page command as the application's command handler receives it. Pages call
// `window.tovanInvoke(name, args)`; the bridge checks the call against the permission authority
// (a refusal never reaches the handler), then hands it to the handler on the main thread.

#include <functional>
#include <string>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/command_args.h"
#include "framework/window.h"

namespace tovan {

struct CommandCall {
    // The name exactly as the page sent it.
    std::string name;
    CommandArgs args;
    // The calling web view; `caller.url()` asks for its current page on the main thread.
    Window caller;
    AppHandle app;
    // Answers the page once; a reply dropped without an answer rejects the call.
    CommandReply reply;
};

// Answers true when it took the call (answered it, or moved it into work that will). On false
// the call must be left untouched: the bridge rejects it with `command_not_found_text`.
using CommandHandler = std::function<bool(CommandCall& call)>;

// A command's body: it runs once `call.args` holds the arguments its entry lists, and owns the
// call while it runs.
using CommandBody = void (*)(CommandCall& call);

std::string command_not_found_text(std::string_view name);

} // namespace tovan
