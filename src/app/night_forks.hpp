#pragma once

// The Claude sessions that this application's night runs forked. The night worker forks the
// user's session and records the fork's id in the run's receipt; the readers see the fork as one
// more conversation in the same folder, opened by the night's prompt.

#include <filesystem>
#include <map>
#include <string>

namespace keldane::app {

// "claude:<fork id>" to the id of the session each fork continues, from the newest receipts under
// `receipts`; none when the folder cannot be read. A receipt that names no fork (a run cut short
// before Claude Code answered) adds nothing.
std::map<std::string, std::string, std::less<>> night_forks_at(const std::filesystem::path& receipts);

// The same from the data folder's Claude receipts.
std::map<std::string, std::string, std::less<>> night_forks();

}  // namespace keldane::app
