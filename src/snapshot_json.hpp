#pragma once

#include <string>

#include "model/session.hpp"

namespace keldane {

// The snapshot in the compact form, the same bytes as `json::to_compact`, its sessions written on
// several threads: for a heavy user they are megabytes, and the last step before the answer.
std::string snapshot_to_compact(const model::Snapshot& snapshot);

}  // namespace keldane
