#pragma once

#include <webkit2/webkit2.h>

#include "platform/bridge.hpp"
#include "platform/gtk/page_view.hpp"
#include "platform/shell.hpp"

namespace keldane::platform::gtk {

// Opens the one window on the app's page, with the command bridge attached. Destroying the
// window (its close button, the page's window.close(), Ctrl+Q) ends the main loop.
// REQUIRES: GTK thread.
WebKitWebView* open_main_window(WebKitWebContext* context, const shell::WindowConfig& config,
                                CommandHandler handler, AutomationControl automation);

}  // namespace keldane::platform::gtk
