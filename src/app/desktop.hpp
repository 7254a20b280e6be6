#pragma once

#include "platform/shell.hpp"

namespace keldane::app {

// The desktop application: opens the window and runs the event loop. Answers the exit status.
int run();

// The same start-up with a given shell configuration (the automation test host uses it).
int run(const platform::shell::ShellConfig& config);

}  // namespace keldane::app
