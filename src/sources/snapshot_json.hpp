#pragma once

#include <string>

#include "model/board.hpp"
#include "model/session.hpp"
#include "sources/snapshot.hpp"

namespace keldane {

// The snapshot in the compact form, the same bytes as `json::to_compact` of the plain snapshot, its
// sessions written on several threads: for a heavy user they are megabytes, and the last step
// before the answer.
std::string snapshot_to_compact(const GatheredSnapshot& snapshot);
std::string snapshot_to_compact(const model::Snapshot& snapshot);

// The overview in the compact form, the same bytes as `json::to_compact`, its sessions written as above.
std::string overview_to_compact(const model::WorkspaceOverview& overview);

}  // namespace keldane
