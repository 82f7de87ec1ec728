// The owning reference of the Linux backends: it holds exactly one reference, hands it on when
// moved, and gives it back on whichever thread lets it go.

#include "base/linux/glib_ref.h"
#include <gtest/gtest.h>

#include <thread>

namespace tovan {
namespace {

// Reads the count with GLib's atomic getter, so the value seen matches what any thread last
// stored.
guint references(gpointer object) { return g_atomic_int_get(&G_OBJECT(object)->ref_count); }

// GLib calls this weak-reference callback as the object is finalized, so the test learns of
// finalization without touching the freed object.
void note_finalized(gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }

TEST(GLibRef, ReturnsOnlyItsOwnReference)
{
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    bool finalized = false;
    g_object_weak_ref(object, note_finalized, &finalized);
    {
        auto retained = GLibRef<GObject>::retain(object);
        // retain adds a reference to the one g_object_new gave, making 2.
        EXPECT_EQ(references(object), 2u);
        GLibRef<GObject> moved = std::move(retained);
        EXPECT_FALSE(retained);
        EXPECT_EQ(references(object), 2u);
        // Given the object it already holds, the holder takes the new reference and drops its old
        // one, so the count stays 2.
        moved = GLibRef<GObject>::retain(object);
        EXPECT_EQ(references(object), 2u) << "a holder given the object it holds keeps one reference";
    }
    EXPECT_EQ(references(object), 1u);
    EXPECT_FALSE(finalized);
    {
        // adopt takes over the creator's reference without adding one, so leaving this scope drops
        // the last reference and finalizes the object.
        auto adopted = GLibRef<GObject>::adopt(object);
    }
    EXPECT_TRUE(finalized);
}

TEST(GLibRef, AThreadOfItsOwnGivesTheReferenceBack)
{
    bool finalized = false;
    auto held = GLibRef<GObject>::adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    g_object_weak_ref(held.get(), note_finalized, &finalized);
    // The holder moves into the lambda, reset releases the reference on that thread, and join
    // makes the finalization visible before the check.
    std::thread([owned = std::move(held)]() mutable { owned.reset(); }).join();
    EXPECT_TRUE(finalized);
}

TEST(GLibRef, HoldsGLibsCountedTypes)
{
    auto bytes = GLibRef<GBytes>::adopt(g_bytes_new("abc", 3));
    auto again = GLibRef<GBytes>::retain(bytes.get());
    bytes.reset();
    ASSERT_TRUE(again);
    EXPECT_EQ(g_bytes_get_size(again.get()), 3u);
    // g_variant_new_string returns a floating reference; ref_sink turns it into a full one, which
    // adopt then owns.
    auto value = GLibRef<GVariant>::adopt(g_variant_ref_sink(g_variant_new_string("tovan")));
    EXPECT_FALSE(g_variant_is_floating(value.get()));
    EXPECT_STREQ(g_variant_get_string(value.get(), nullptr), "tovan");
}

} // namespace
} // namespace tovan
