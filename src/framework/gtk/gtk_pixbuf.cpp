/*
 * Copies an RGBA image into a GBytes and wraps it as an 8-bit pixbuf with alpha and rows of width
 * × 4 bytes; for example, a 2×3 image needs exactly 24 bytes, else no pixbuf is made.
 */
#include "framework/gtk/gtk_pixbuf.h"

namespace tovan {

GObjectRef<GdkPixbuf> pixbuf_from_rgba(const RgbaImage& image)
{
    if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t{image.width} * image.height * 4) return {};
    auto bytes = GLibRef<GBytes>::adopt(g_bytes_new(image.rgba.data(), image.rgba.size()));
    return GObjectRef<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                  static_cast<int>(image.height), static_cast<int>(image.width * 4)));
}

} // namespace tovan
