// The owning reference of the GTK backend: it holds exactly one reference, hands it on when
// moved, and in debug builds refuses to give it back on any thread but the main one.

#include "framework/gtk/gobject_ref.h"
#include <gtest/gtest.h>

#include <thread>

namespace tovan {
namespace {

guint references(gpointer object) { return g_atomic_int_get(&G_OBJECT(object)->ref_count); }

TEST(GObjectRef, HoldsOneReferenceAndHandsItOnWhenMoved)
{
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    {
        auto retained = GObjectRef<GObject>::retain(object);
        EXPECT_EQ(references(object), 2u);
        GObjectRef<GObject> moved = std::move(retained);
        EXPECT_FALSE(retained);
        EXPECT_EQ(moved.get(), object);
        EXPECT_EQ(references(object), 2u);
        moved.reset();
        EXPECT_EQ(references(object), 1u);
        moved = GObjectRef<GObject>::retain(object);
        EXPECT_EQ(references(object), 2u);
    }
    EXPECT_EQ(references(object), 1u);
    // Adopting takes over the caller's reference: the object goes with the holder.
    bool finalized = false;
    g_object_weak_ref(
        object, +[](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
    {
        auto adopted = GObjectRef<GObject>::adopt(object);
    }
    EXPECT_TRUE(finalized);
}

TEST(GObjectRefDeathTest, ReleasingOnAnotherThreadStopsADebugBuild)
{
    bind_gtk_main_thread();
    ASSERT_TRUE(on_gtk_main_thread()) << "the GTK tests run GTK on the process's main thread";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEBUG_DEATH(
        {
            auto held = GObjectRef<GObject>::adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
            std::thread([&held] { held.reset(); }).join();
        },
        "released on the main thread");
}

} // namespace
} // namespace tovan
