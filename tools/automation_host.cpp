// keldane-automation-host: the desktop application with WebKit automation allowed, for the
// window tests driven by WebKitWebDriver. Never installed, never shipped.
//
// The application starts its night workers from its own executable with a worker flag; the
// host answers those flags as the application does, so a night approved in the window runs.
//
// Names starting with "__test_" are answered here, every other name goes to the
// application's own command table:
//   __test_echo    answers its argument object unchanged
//   __test_fail    rejects with args.message
//   __test_stream  sends args.count messages {"index": i} on the channel args.onEvent from a
//                  worker thread, then answers {"sent": count}
//   __test_key     sends the window a real key press and release through the X server:
//                  args.key (a GDK key name), args.control, args.shift
//   __test_pointer moves the pointer to args.x, args.y (window coordinates) and, with
//                  args.button "press" or "release", presses or releases the left button
//   __test_navigations answers the addresses the shell has been asked to navigate to, in
//                  order; each was decided before it is listed

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop.hpp"
#include "app/worker_modes.hpp"
#include "base/owned_threads.hpp"

namespace {

using keldane::Result;
using keldane::fail;
using keldane::platform::CommandHandler;
using keldane::platform::Invocation;
using Json = nlohmann::ordered_json;

void stream(Invocation call, const Json& args) {
  const auto count = args.value("count", 0);
  const auto channel_id = args.value("onEvent", std::string());
  auto sink = call.open_channel(channel_id);
  if (!sink) {
    call.reply(fail("invalid channel " + channel_id));
    return;
  }
  // From another thread, as the application's long commands do.
  keldane::background_threads().start([call = std::move(call), sink = std::move(*sink), count] {
    try {
      for (int i = 0; i < count; ++i) (sink)(Json{{"index", i}}.dump());
      call.reply(Json{{"sent", count}}.dump());
    } catch (...) {
      call.reply(fail("stream failed"));
    }
  });
}

GtkWindow* main_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = windows; it != nullptr && found == nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    const char* role = gtk_window_get_role(window);
    if (role != nullptr && std::string(role) == "main") found = window;
  }
  g_list_free(windows);
  return found;
}

// Synthesised through GDK's own event path (not WebKit's automation input), so the key
// meets the window's handlers exactly as a typed key does. Runs on the GTK thread.
void key(Invocation call, const Json& args) {
  const auto name = args.value("key", std::string());
  const guint keyval = gdk_keyval_from_name(name.c_str());
  GtkWindow* window = main_window();
  if (keyval == GDK_KEY_VoidSymbol || window == nullptr) {
    call.reply(fail("no key " + name + " or no window"));
    return;
  }
  int modifiers = 0;
  if (args.value("control", false)) modifiers |= GDK_CONTROL_MASK;
  if (args.value("shift", false)) modifiers |= GDK_SHIFT_MASK;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  const auto state = static_cast<GdkModifierType>(modifiers);
  const bool sent = gdk_test_simulate_key(surface, 300, 300, keyval, state, GDK_KEY_PRESS) &&
                    gdk_test_simulate_key(surface, 300, 300, keyval, state, GDK_KEY_RELEASE);
  call.reply(sent ? Result<std::string>("null") : fail("the key could not be sent"));
}

void pointer(Invocation call, const Json& args) {
  GtkWindow* window = main_window();
  if (window == nullptr) {
    call.reply(fail("no window"));
    return;
  }
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  const int x = args.value("x", 0);
  const int y = args.value("y", 0);
  const auto button = args.value("button", std::string());
  bool sent = true;
  if (button == "press" || button == "release") {
    sent = gdk_test_simulate_button(surface, x, y, 1, static_cast<GdkModifierType>(0),
                                    button == "press" ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE);
  } else {
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(surface, &origin_x, &origin_y);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
    gdk_device_warp(gdk_seat_get_pointer(seat), gdk_window_get_screen(surface), origin_x + x,
                    origin_y + y);
  }
  call.reply(sent ? Result<std::string>("null") : fail("the pointer event could not be sent"));
}

// Navigation requests as the shell's policy handler meets them. The hook runs as the signal
// is emitted and the handler decides within that emission, so a listed request is decided.
// Only touched on the GTK thread.
std::vector<std::string> navigation_requests;

gboolean record_navigation(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 3) return TRUE;
  const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  navigation_requests.emplace_back(uri != nullptr ? uri : "");
  return TRUE;  // stay connected
}

void record_navigations() {
  g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);  // the signal exists once the class does; kept for the run
  g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, record_navigation,
                             nullptr, nullptr);
}

void answer_test_command(Invocation call) {
  // The argument text exactly as the bridge delivered it.
  if (call.name == "__test_echo") {
    call.reply(call.args_json);
    return;
  }
  Json args;
  try {
    args = Json::parse(call.args_json);
  } catch (const std::exception& e) {
    call.reply(fail(std::string("unreadable arguments: ") + e.what()));
    return;
  }
  if (call.name == "__test_fail") {
    call.reply(fail(args.value("message", std::string())));
  } else if (call.name == "__test_stream") {
    stream(std::move(call), args);
  } else if (call.name == "__test_key") {
    key(std::move(call), args);
  } else if (call.name == "__test_pointer") {
    pointer(std::move(call), args);
  } else if (call.name == "__test_navigations") {
    call.reply(Json(navigation_requests).dump());
  } else {
    call.reply(fail("Command " + call.name + " not found"));
  }
}

CommandHandler with_test_commands(CommandHandler application) {
  return [application = std::move(application)](Invocation call) {
    if (call.name.starts_with("__test_")) {
      answer_test_command(std::move(call));
    } else {
      application(std::move(call));
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    keldane::app::host_workspace_captures();
    if (const auto mode = keldane::app::choose_mode(argc, argv); mode != keldane::app::Mode::Desktop) {
      keldane::app::run_worker(mode);
      return keldane::finish_process(0);
    }
    keldane::platform::shell::ShellConfig config;
    config.allow_automation = true;
    config.handler_decorator = with_test_commands;
    record_navigations();
    return keldane::app::run(config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keldane-automation-host: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "keldane-automation-host: unexpected failure\n");
  }
  return keldane::finish_process(101);
}
