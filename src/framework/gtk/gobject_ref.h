#pragma once

// Owning references to the objects of GTK, WebKit and JavaScriptCore. Internal to
// src/framework/gtk.
//
// These libraries are not thread-safe: every object of theirs is created, used and released on
// the main thread (the thread that created the first GtkBackend), whichever thread a command is
// answered on. A GObjectRef holds one reference and gives it back when it goes; debug builds
// check there that this happens on the main thread, so that a reference carried to another
// thread fails at once instead of corrupting the engine now and then. Whatever may be copied,
// moved or dropped on another thread (a command's reply above all) must therefore hold no
// GObjectRef, only a way to find the object on the main thread.

#include "base/linux/glib_ref.h"

#include <cassert>

namespace tovan {

// Makes the calling thread the one that owns the toolkit's objects. The first call wins.
void bind_gtk_main_thread();
// True on the thread bound above (and before any thread is).
bool on_gtk_main_thread();

// GLib's way of referencing `T` (or a boxed type's own `Traits`), released on the main thread
// only.
template <typename T, typename Traits = GLibTraits<T>>
struct MainThreadTraits {
    static void ref(T* object) { Traits::ref(object); }
    static void unref(T* object)
    {
        assert(on_gtk_main_thread() && "GTK, WebKit and JavaScriptCore objects are released on the main thread");
        Traits::unref(object);
    }
};

// GObjectRef<T>::adopt takes over a reference the caller owns; ::retain adds one of its own;
// reset() gives it back (main thread only) and holds another.
template <typename T, typename Traits = GLibTraits<T>>
using GObjectRef = GLibRef<T, MainThreadTraits<T, Traits>>;

} // namespace tovan
