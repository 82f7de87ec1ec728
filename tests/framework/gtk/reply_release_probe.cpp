/*
 * Counts calls to webkit_script_message_reply_unref made off the main thread, then forwards each
 * one to the next definition of the symbol.
 */
#include "reply_release_probe.h"

#include <webkit2/webkit2.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<std::size_t> off_main_thread{0};

using Unref = void (*)(WebKitScriptMessageReply*);

Unref webkit_unref()
{
    // The next definition is looked up once. The process aborts if it is not there.
    static const Unref next = [] {
        auto found = reinterpret_cast<Unref>(dlsym(RTLD_NEXT, "webkit_script_message_reply_unref"));
        if (!found) {
            std::fputs("reply_release_probe: WebKit's webkit_script_message_reply_unref is not loaded\n", stderr);
            std::abort();
        }
        return found;
    }();
    return next;
}

} // namespace

extern "C" void webkit_script_message_reply_unref(WebKitScriptMessageReply* reply)
{
    // The main thread's id equals the process id.
    if (gettid() != getpid()) off_main_thread.fetch_add(1, std::memory_order_relaxed);
    webkit_unref()(reply);
}

namespace tovan::test {

std::size_t replies_released_off_main_thread() { return off_main_thread.load(std::memory_order_relaxed); }

} // namespace tovan::test
