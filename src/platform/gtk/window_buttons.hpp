#pragma once

#include <gtk/gtk.h>

namespace keldane::platform::gtk {

// Close, minimise and maximise buttons drawn over the page's top-left corner, 18 pixels
// from the left and 20 from the top: the page fills the whole window, title bar area
// included, and leaves that corner free for them.
GtkWidget* create_window_buttons(GtkWindow* window);

}  // namespace keldane::platform::gtk
