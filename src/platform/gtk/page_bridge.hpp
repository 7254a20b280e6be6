#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/bridge.hpp"
#include "platform/gtk/channel_registry.hpp"
#include "platform/gtk/delivery_queue.hpp"
#include "platform/gtk/drag_region.hpp"

namespace keldane::platform::gtk {

// Carries the page's command calls to the handler, and the answers and channel messages
// back through one ordered queue. Lives as long as its web view.
class PageBridge {
 public:
  // Installs the bridge script and the message handler on the view. REQUIRES: GTK thread.
  static void attach(WebKitWebView* view, CommandHandler handler);

  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

 private:
  PageBridge(WebKitWebView* view, CommandHandler handler);
  ~PageBridge();

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  void on_message(JSCValue* message);
  void on_invoke(JSCValue* message, const std::string& page);
  void deliver(const std::vector<Delivery>& batch);

  WebKitWebView* view_;  // not owned: the bridge is deleted when the view is destroyed
  WebKitUserContentManager* content_;
  CommandHandler handler_;
  DragRegion drag_;
  std::shared_ptr<DeliveryQueue> queue_;
  std::shared_ptr<ChannelRegistry> channels_ = std::make_shared<ChannelRegistry>();
};

}  // namespace keldane::platform::gtk
