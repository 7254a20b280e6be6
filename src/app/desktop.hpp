#pragma once

namespace keldane::app {

// The desktop application: opens the window and runs the event loop. Answers the exit status.
int run();

}  // namespace keldane::app
