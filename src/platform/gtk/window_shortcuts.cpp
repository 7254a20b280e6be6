#include "platform/gtk/window_shortcuts.hpp"

namespace keldane::platform::gtk {

namespace {

// WebKit takes every key first and hands a key the page left alone back to the window
// once more; only that second pass reaches a handler run after the window's own.
gboolean on_unhandled_key(GtkWidget* window, GdkEventKey* event, gpointer view_data) {
  auto* view = WEBKIT_WEB_VIEW(view_data);
  const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_z) {
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
  } else if ((modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && key == GDK_KEY_z) ||
             (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_y)) {
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
  } else if (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_q) {
    gtk_window_close(GTK_WINDOW(window));
  } else {
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void add_window_shortcuts(GtkWindow* window, WebKitWebView* view) {
  g_signal_connect_after(window, "key-press-event", G_CALLBACK(on_unhandled_key), view);
}

}  // namespace keldane::platform::gtk
