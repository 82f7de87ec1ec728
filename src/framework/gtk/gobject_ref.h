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

#include <glib-object.h>

#include <cassert>
#include <utility>

namespace tovan {

// Makes the calling thread the one that owns the toolkit's objects. The first call wins.
void bind_gtk_main_thread();
// True on the thread bound above (and before any thread is).
bool on_gtk_main_thread();

// How a GObject is referenced; types with their own reference functions (boxed types) give
// their own traits.
template <typename T>
struct GObjectTraits {
    static void ref(T* object) { g_object_ref(object); }
    static void unref(T* object) { g_object_unref(object); }
};

template <typename T, typename Traits = GObjectTraits<T>>
class GObjectRef {
public:
    GObjectRef() = default;
    // Takes over a reference the caller owns (a new object, or a floating one already sunk).
    static GObjectRef adopt(T* object) { return GObjectRef(object); }
    // Adds a reference of its own.
    static GObjectRef retain(T* object)
    {
        if (object)
            Traits::ref(object);
        return GObjectRef(object);
    }

    GObjectRef(GObjectRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectRef& operator=(GObjectRef&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_object, nullptr));
        return *this;
    }
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() { reset(); }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

    // Gives the reference back (main thread only) and holds `object` instead, whose reference
    // it takes over.
    void reset(T* object = nullptr)
    {
        T* old = std::exchange(m_object, object);
        if (old) {
            assert(on_gtk_main_thread() && "GTK, WebKit and JavaScriptCore objects are released on the main thread");
            Traits::unref(old);
        }
    }

private:
    explicit GObjectRef(T* object) : m_object(object) {}

    T* m_object = nullptr;
};

} // namespace tovan
