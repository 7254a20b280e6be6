#pragma once

// Sessions that the night's own runs are at work in, as the morning tells them.

#include <map>
#include <string>
#include <vector>

#include "control_board/control_board.hpp"
#include "model/session.hpp"

namespace keldane {

// The session each of the night's Claude runs continues ("claude:<id>"), by the run's task id.
using ContinuedSessions = std::map<std::string, std::string, std::less<>>;

// A night run works in a session of the user's: a Codex turn in the thread itself, whose log rows
// never make it read running (connectors/codex.hpp), a Claude run in a fork of the session, which
// the snapshot folds into it or leaves out. While the morning holds the run in progress, that
// session is busy with the night's work, running as the route's record reports it. An ended or
// killed run is not in progress, and leaves the session as its own store reads.
void mark_night_work(std::vector<model::Session>& sessions, const std::vector<control_board::NightWork>& night,
                     const ContinuedSessions& continued = {});

}  // namespace keldane
