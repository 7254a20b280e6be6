#include "platform/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/gtk/automation.hpp"
#include "platform/gtk/main_window.hpp"
#include "platform/gtk/web_context.hpp"
#include "platform/gtk/window_icon.hpp"

namespace keldane::platform::shell {

namespace {

using gtk::AutomationControl;

std::string no_display_text() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return "cannot open a window: no display (DISPLAY and WAYLAND_DISPLAY are not set)";
  }
  return std::string("cannot open a window: GTK could not open the display ") +
         (x11 != nullptr && *x11 != '\0' ? x11 : wayland);
}

// A terminal's Ctrl+C, a logout or `kill` end the main loop, so WebKit shuts its
// processes down and the page's storage is written out.
void quit_on_termination_signals() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
}

}  // namespace

Result<int> run(const ShellConfig& config, CommandHandler handler) {
  if (config.handler_decorator) handler = config.handler_decorator(std::move(handler));

  // The window system matches the window to the desktop entry by this name.
  g_set_prgname(config.application_id.c_str());
  g_set_application_name(config.window.title.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail(no_display_text());

  if (GList* icons = gtk::load_window_icons()) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
  WebKitWebContext* context = gtk::create_web_context(config);
  quit_on_termination_signals();

  if (config.allow_automation) {
    // The window is the session's browsing context: created when the driver asks, once.
    gtk::accept_automation(context, [context, window = config.window, handler,
                                     opened = false]() mutable -> WebKitWebView* {
      if (opened) return nullptr;
      opened = true;
      return gtk::open_main_window(context, window, handler, AutomationControl::Yes);
    });
  } else {
    gtk::open_main_window(context, config.window, std::move(handler), AutomationControl::No);
  }

  gtk_main();
  g_object_unref(context);
  return 0;
}

}  // namespace keldane::platform::shell
