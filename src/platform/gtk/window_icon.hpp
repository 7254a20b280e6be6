#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace keldane::platform::gtk {

// The embedded 512x512 application icon, or nullptr when it cannot be decoded.
// The caller owns the reference.
GdkPixbuf* load_window_icon();

}  // namespace keldane::platform::gtk
