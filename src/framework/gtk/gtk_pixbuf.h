#pragma once

// Images handed to GTK. Internal to src/framework/gtk.

#include "framework/image.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace tovan {

// A new pixbuf holding a copy of the image; null when the image is empty or its bytes do not
// match its size.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);

} // namespace tovan
