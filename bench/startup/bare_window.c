// The start-up benchmark's baseline: the same 1440x920 GTK window with one web view on a tiny
// inline page, and nothing else. Built and run only by keldane_startup_bench.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset='utf-8'><title>Bare</title></head>"
    "<body style='margin:48px;font:16px sans-serif;color:#222'>"
    "<h1>Bare window</h1><p>One web view on an inline page.</p></body></html>";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 920);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, NULL);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
