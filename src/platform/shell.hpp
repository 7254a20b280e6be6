#pragma once

#include <functional>
#include <string>

#include "base/result.hpp"
#include "platform/bridge.hpp"

namespace keldane::platform::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Keldane";
  int width = 1440;
  int height = 920;
  int min_width = 1040;
  int min_height = 680;
  // The page's own background: the window and the web view show it until the page draws its
  // first frame, so the window never flashes white at start-up.
  std::string background = "#0c0f15";
};

struct ShellConfig {
  std::string application_id = "app.keldane.desktop";
  WindowConfig window;
  // Persistent web storage (local storage survives restarts). Empty: "keldane/webview" in the
  // user's data folder.
  std::string web_data_dir;
  bool allow_automation = false;  // only the test host sets this
  // Wraps the application's handler; only the test host sets it (to add test-only commands).
  std::function<CommandHandler(CommandHandler)> handler_decorator;
};

// Builds the window on the embedded interface and runs the event loop on the calling
// (main) thread until the application quits. Answers the process exit status, or the
// shell's error text when it cannot be built.
Result<int> run(const ShellConfig& config, CommandHandler handler);

}  // namespace keldane::platform::shell
