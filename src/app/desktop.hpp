#pragma once

#include <functional>

#include "platform/shell.hpp"

namespace keldane::app {

// The desktop application: opens the window and runs the event loop. Answers the exit status,
// or ends the process itself when commands are still running as the window closes.
int run();

// The same start-up with a given shell configuration (the automation test host uses it).
int run(const platform::shell::ShellConfig& config);

// Runs the window's event loop until the window closes; stands in for the real shell in tests.
using ShellLoop = std::function<Result<int>(const platform::shell::ShellConfig&, platform::CommandHandler)>;

// The start-up on a given event loop.
int run(const platform::shell::ShellConfig& config, const ShellLoop& shell);

}  // namespace keldane::app
