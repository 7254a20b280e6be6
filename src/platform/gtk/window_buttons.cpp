#include "platform/gtk/window_buttons.hpp"

namespace keldane::platform::gtk {

namespace {

constexpr const char* kStyle = R"css(
.keldane-window-buttons button {
  min-width: 12px; min-height: 12px; padding: 0; margin: 0;
  border: 1px solid rgba(0, 0, 0, 0.18); border-radius: 50%;
  box-shadow: none; background-image: none;
}
.keldane-window-buttons button.close { background-color: #ff5f57; }
.keldane-window-buttons button.minimize { background-color: #febc2e; }
.keldane-window-buttons button.maximize { background-color: #28c840; }
.keldane-window-buttons button:hover { opacity: 0.8; }
.keldane-window-buttons:backdrop button { background-color: #c8c8cc; }
)css";

GtkWidget* round_button(const char* style_class, const char* tooltip, GCallback clicked,
                        GtkWindow* window) {
  GtkWidget* button = gtk_button_new();
  gtk_widget_set_can_focus(button, FALSE);  // the page keeps the keyboard
  gtk_widget_set_tooltip_text(button, tooltip);
  gtk_style_context_add_class(gtk_widget_get_style_context(button), style_class);
  g_signal_connect_swapped(button, "clicked", clicked, window);
  return button;
}

void toggle_maximized(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

}  // namespace

GtkWidget* create_window_buttons(GtkWindow* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_style_context_add_class(gtk_widget_get_style_context(box), "keldane-window-buttons");
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  gtk_widget_set_margin_start(box, 18);
  gtk_widget_set_margin_top(box, 20);

  GtkWidget* buttons[] = {
      round_button("close", "Close", G_CALLBACK(gtk_window_close), window),
      round_button("minimize", "Minimise", G_CALLBACK(gtk_window_iconify), window),
      round_button("maximize", "Maximise", G_CALLBACK(toggle_maximized), window),
  };
  for (GtkWidget* button : buttons) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(button), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  }
  gtk_style_context_add_provider(gtk_widget_get_style_context(box), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  return box;
}

}  // namespace keldane::platform::gtk
