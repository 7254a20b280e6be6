#include "platform/gtk/automation.hpp"

#include <cstdio>

namespace keldane::platform::gtk {

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer factory) {
  return (*static_cast<AutomationViewFactory*>(factory))();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer factory) {
  // The driver matches a session's requested browser name and version against these.
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Keldane");
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(KELDANE_VERSION, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), factory);
}

}  // namespace

void accept_automation(WebKitWebContext* context, AutomationViewFactory open_view) {
  // Kept for the life of the context, which is the life of the process.
  auto* factory = new AutomationViewFactory(std::move(open_view));
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(on_automation_started), factory,
      [](gpointer data, GClosure*) { delete static_cast<AutomationViewFactory*>(data); },
      static_cast<GConnectFlags>(0));
}

}  // namespace keldane::platform::gtk
