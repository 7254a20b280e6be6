#include "platform/gtk/main_window.hpp"

#include <algorithm>
#include <string>

#include "platform/gtk/page_bridge.hpp"
#include "platform/gtk/page_origin.hpp"
#include "platform/gtk/window_buttons.hpp"
#include "platform/gtk/window_shortcuts.hpp"

namespace keldane::platform::gtk {

namespace {

// The page covers the title bar area: an empty, never shown title bar keeps the window's
// client-side frame (resize edges, shadow) without a visible bar.
void hide_title_bar(GtkWindow* window) {
  GtkWidget* empty = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(empty, TRUE);
  gtk_window_set_titlebar(window, empty);
}

// The window's own background shows wherever, and whenever, the web view has not drawn yet.
// Without a compositor the theme frames the window with a light inner edge; the frame takes
// the page's colour too.
void paint_background(GtkWindow* window, WebKitWebView* view, const GdkRGBA& colour) {
  webkit_web_view_set_background_color(view, &colour);
  gchar* text = gdk_rgba_to_string(&colour);
  const std::string css = std::string("window, window.solid-csd decoration { background-color: ") + text +
                          "; } window.solid-csd decoration { border-color: " + text + "; box-shadow: none; }";
  g_free(text);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The first size fits the work area of the monitor the window opens on: a page taller than the
// screen puts its foot (the guide's Continue button) out of reach. The client-side frame around
// the page counts too; its size is known once the window is realized.
void fit_to_work_area(GtkWindow* window, const shell::WindowConfig& config) {
  GtkWidget* widget = GTK_WIDGET(window);
  gtk_widget_realize(widget);
  GdkWindow* surface = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && surface != nullptr) monitor = gdk_display_get_monitor_at_window(display, surface);
  if (monitor == nullptr || surface == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int page_width = 0;
  int page_height = 0;
  gtk_window_get_size(window, &page_width, &page_height);
  const int frame_width = std::max(0, gdk_window_get_width(surface) - page_width);
  const int frame_height = std::max(0, gdk_window_get_height(surface) - page_height);
  // Never below the page's minimum: on a smaller screen the window is as small as the page allows.
  const int width = std::clamp(area.width - frame_width, config.min_width, std::max(config.min_width, config.width));
  const int height = std::clamp(area.height - frame_height, config.min_height, std::max(config.min_height, config.height));
  gtk_window_set_default_size(window, width, height);
}

}  // namespace

WebKitWebView* open_main_window(WebKitWebContext* context, const shell::WindowConfig& config,
                                CommandHandler handler, AutomationControl automation) {
  WebKitWebView* view = create_page_view(context, automation);
  PageBridge::attach(view, std::move(handler));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, config.label.c_str());
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  hide_title_bar(GTK_WINDOW(window));
  add_window_shortcuts(GTK_WINDOW(window), view);
  if (GdkRGBA background{}; gdk_rgba_parse(&background, config.background.c_str())) {
    paint_background(GTK_WINDOW(window), view, background);
  }

  GtkWidget* overlay = gtk_overlay_new();
  // The minimum is the page's size; geometry hints would also count the client-side frame.
  gtk_widget_set_size_request(overlay, config.min_width, config.min_height);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  add_window_buttons(GTK_WINDOW(window), GTK_OVERLAY(overlay));
  gtk_container_add(GTK_CONTAINER(window), overlay);

  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // window.close() from the page (or an automation client ending its session).
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);

  webkit_web_view_load_uri(view, kPageUrl);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(overlay);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  fit_to_work_area(GTK_WINDOW(window), config);
  gtk_window_present(GTK_WINDOW(window));
  return view;
}

}  // namespace keldane::platform::gtk
