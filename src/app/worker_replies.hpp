#pragma once

#include <string>
#include <string_view>

#include "app/worker_modes.hpp"

namespace keldane::app {

// The one error line a worker mode writes when its request cannot be taken, in that worker's
// reply shape (every key present, absent values null).
std::string error_reply_line(Mode mode, std::string_view message);

}  // namespace keldane::app
