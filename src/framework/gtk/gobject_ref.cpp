/*
 * Records which thread owns the toolkit's objects in one atomic thread id; the empty id means no
 * thread is bound yet.
 */
#include "framework/gtk/gobject_ref.h"

#include <atomic>
#include <thread>

namespace tovan {

namespace {

std::atomic<std::thread::id> gtk_main_thread{};

} // namespace

void bind_gtk_main_thread()
{
    std::thread::id unbound{};
    // Swaps only when no thread is bound yet, so the first call wins.
    gtk_main_thread.compare_exchange_strong(unbound, std::this_thread::get_id());
}

bool on_gtk_main_thread()
{
    std::thread::id bound = gtk_main_thread.load();
    return bound == std::thread::id{} || bound == std::this_thread::get_id();
}

} // namespace tovan
