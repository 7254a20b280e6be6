#include "app/worker_modes.hpp"

#include <cstdio>

namespace keldane::app {

void run_worker(Mode) {}

}  // namespace keldane::app
