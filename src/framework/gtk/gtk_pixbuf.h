#pragma once

// Images handed to GTK. Internal to src/framework/gtk.

#include "framework/gtk/gobject_ref.h"
#include "framework/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tovan {

// A new pixbuf holding a copy of the image; none when the image is empty or its bytes do not
// match its size.
GObjectRef<GdkPixbuf> pixbuf_from_rgba(const RgbaImage& image);

} // namespace tovan
