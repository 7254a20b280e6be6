#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace keldane::platform::gtk {

// The window's icons, one per embedded size (16 to 128 pixels, a few kilobytes in all: start-up
// never decodes the 512-pixel picture). An icon that cannot be decoded is left out. The caller
// owns the list and its references: g_list_free_full(icons, g_object_unref).
GList* load_window_icons();

}  // namespace keldane::platform::gtk
