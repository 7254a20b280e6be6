#pragma once

#include <webkit2/webkit2.h>

namespace keldane::platform::gtk {

enum class AutomationControl { No, Yes };

// A web view for the app's page: scripts on, clipboard writes allowed, no developer tools,
// no new windows, no downloads, and no navigation away from the app's own origin. It draws on
// the CPU where the machine has no GPU (choose_hardware_acceleration).
// Returns a floating reference, as gtk widgets do.
WebKitWebView* create_page_view(WebKitWebContext* context, AutomationControl automation);

}  // namespace keldane::platform::gtk
