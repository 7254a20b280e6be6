#pragma once

#include <webkit2/webkit2.h>

#include <functional>

namespace keldane::platform::gtk {

// Opens the view an automation session asks for; nullptr refuses the request.
using AutomationViewFactory = std::function<WebKitWebView*()>;

// Answers WebKitWebDriver's sessions on a context whose automation is allowed: the
// session's browsing context is the app's main window, created on request with a view
// controlled by automation (WebKit refuses any other view).
void accept_automation(WebKitWebContext* context, AutomationViewFactory open_view);

}  // namespace keldane::platform::gtk
