#pragma once

// The watch strip above the chat: session counts, what needs the user, the overall state and the
// one work item to look at first. Reads its inputs and changes neither.

#include <string>
#include <vector>

#include "model/board.hpp"
#include "model/session.hpp"

namespace keldane::tamsel_watch {

// `board` is complete: its warnings already hold the source warnings and the Kanban notes.
model::TamselWatch build(const model::Snapshot& snapshot, const model::ControlBoard& board,
                         const std::vector<std::string>& context_warnings);

}  // namespace keldane::tamsel_watch
