#pragma once

// Sessions that the night's own runs are at work in, as the morning tells them.

#include <vector>

#include "control_board/control_board.hpp"
#include "model/session.hpp"

namespace keldane {

// A Codex night turn runs in the user's own thread, and its log rows never make the thread read
// running (connectors/codex.hpp): while the morning holds the turn in progress, the thread is busy
// with the night's work, running as the route's record reports it. An ended or killed turn is not
// in progress, and leaves the thread as its log reads.
void mark_night_work(std::vector<model::Session>& sessions, const std::vector<control_board::NightWork>& night);

}  // namespace keldane
