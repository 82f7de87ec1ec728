#pragma once

// Owning references to GLib's reference-counted objects: GObjects (GIO's connections,
// cancellables and proxies, polkit's objects) and GLib's own counted types (GVariant,
// GMainContext, GSource, GBytes). For the Linux backends only.
//
// A GLibRef holds one reference and gives it back when it goes, on whichever thread that is:
// GLib's reference counts are atomic, and the GIO objects it holds are used on the threads of
// the platform services. The GTK backend's own objects are held by its GObjectRef instead,
// which checks that they are released on the main thread.

#include <glib-object.h>

#include <utility>

namespace tovan {

// How a type is referenced: GObjects by default, GLib's counted types below.
template <typename T>
struct GLibTraits {
    static void ref(T* object) { g_object_ref(object); }
    static void unref(T* object) { g_object_unref(object); }
};

template <>
struct GLibTraits<GVariant> {
    static void ref(GVariant* value) { g_variant_ref(value); }
    static void unref(GVariant* value) { g_variant_unref(value); }
};

template <>
struct GLibTraits<GMainContext> {
    static void ref(GMainContext* context) { g_main_context_ref(context); }
    static void unref(GMainContext* context) { g_main_context_unref(context); }
};

template <>
struct GLibTraits<GMainLoop> {
    static void ref(GMainLoop* loop) { g_main_loop_ref(loop); }
    static void unref(GMainLoop* loop) { g_main_loop_unref(loop); }
};

template <>
struct GLibTraits<GSource> {
    static void ref(GSource* source) { g_source_ref(source); }
    static void unref(GSource* source) { g_source_unref(source); }
};

template <>
struct GLibTraits<GBytes> {
    static void ref(GBytes* bytes) { g_bytes_ref(bytes); }
    static void unref(GBytes* bytes) { g_bytes_unref(bytes); }
};

template <typename T, typename Traits = GLibTraits<T>>
class GLibRef {
public:
    GLibRef() = default;
    // Takes over a reference the caller owns (a new object, a call's result, or a floating one
    // already sunk).
    static GLibRef adopt(T* object) { return GLibRef(object); }
    // Adds a reference of its own.
    static GLibRef retain(T* object)
    {
        if (object) Traits::ref(object);
        return GLibRef(object);
    }

    GLibRef(GLibRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GLibRef& operator=(GLibRef&& other) noexcept
    {
        if (this != &other) reset(std::exchange(other.m_object, nullptr));
        return *this;
    }
    GLibRef(const GLibRef&) = delete;
    GLibRef& operator=(const GLibRef&) = delete;
    ~GLibRef() { reset(); }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

    // Gives the reference back and holds `object` instead, whose reference it takes over.
    void reset(T* object = nullptr)
    {
        if (T* old = std::exchange(m_object, object)) Traits::unref(old);
    }

private:
    explicit GLibRef(T* object) : m_object(object) {}

    T* m_object = nullptr;
};

} // namespace tovan
