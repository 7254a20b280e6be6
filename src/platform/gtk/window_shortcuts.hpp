#pragma once

#include <webkit2/webkit2.h>

namespace keldane::platform::gtk {

// The shortcuts WebKitGTK leaves to its embedder: Ctrl+Z undo, Ctrl+Shift+Z and Ctrl+Y
// redo, Ctrl+Q quit. WebKit itself handles cut, copy, paste and select all. Each acts only
// on a key the page did not handle, so the page keeps the first say over every key.
void add_window_shortcuts(GtkWindow* window, WebKitWebView* view);

}  // namespace keldane::platform::gtk
