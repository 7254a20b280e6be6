#pragma once

#include <memory>

#include "app/app_state.hpp"

namespace keldane::app {

// Opens the chat store (keeping a failure as its text) and registers the shared state in order.
std::unique_ptr<AppState> make_app_state();

}  // namespace keldane::app
