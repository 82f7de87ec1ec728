#pragma once

// One page command as the application's command handler receives it. Pages call
// `window.tovanInvoke(name, args)`; the bridge checks the call against the permission authority
// (a refusal never reaches the handler), then hands it to the handler on the main thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/url.h"
#include "framework/app_handle.h"
#include "framework/command_args.h"
#include "framework/window.h"

namespace tovan {

// The page that made a call, as the bridge saw it when the call arrived: the label of its window
// and the address of the document that called. Checks of who called judge this page, not the one
// the window shows when they run: a page loaded meanwhile did not make the call, and the answer
// goes to the page that did. Reading it needs no trip to the main thread.
struct CallerPage {
    // "main", "panel", "popup-<n>".
    std::string label;
    std::string url;
    // `url` as parsed when the call arrived; null when it is no URL. The value never changes, so
    // tasks share it freely.
    std::shared_ptr<const Url> parsed;
};

struct CommandCall {
    // The name exactly as the page sent it.
    std::string name;
    CommandArgs args;
    // The calling web view, for bodies that act on it; its requests run on the main thread.
    Window caller;
    // Who called, for the caller checks.
    CallerPage caller_page;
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
