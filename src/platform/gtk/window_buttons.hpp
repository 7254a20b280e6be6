#pragma once

#include <gtk/gtk.h>

namespace keldane::platform::gtk {

// Minimize, maximize and close buttons drawn over the page's drag strip, on the sides the
// desktop's gtk-decoration-layout setting names (GTK's default puts all three at the right),
// laid out again when the setting changes: the page fills the whole window, title bar area
// included, so the window has no title bar of its own to carry them.
// REQUIRES: GTK thread.
void add_window_buttons(GtkWindow* window, GtkOverlay* overlay);

}  // namespace keldane::platform::gtk
