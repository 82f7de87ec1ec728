#include "framework/gtk/gtk_pixbuf.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tovan {

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image)
{
    if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t{image.width} * image.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

} // namespace tovan
