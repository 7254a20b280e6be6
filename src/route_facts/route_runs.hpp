#pragma once

// What each route's history reader hands to the history across routes.

#include <string>
#include <vector>

#include "model/night_run.hpp"

namespace keldane::dispatch {

// One route's rows and the problems met reading them.
struct RouteRuns {
  std::vector<model::NightRunRecord> runs;
  std::vector<std::string> warnings;
};

}  // namespace keldane::dispatch
