#pragma once

// What one Hermes preview needs to know of this machine: the executable, the configuration, the
// draft's workspace and the dedicated board with its unfinished tasks. Only read, never written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldane::dispatch {

inline constexpr std::string_view kHermesBoard = "keldane-night";

// The non-archived tasks of the dedicated board, as the board check needs them.
struct HermesBoardQueue {
  std::uint64_t running = 0;
  std::vector<std::optional<std::string>> waiting_keys;  // status "ready", in query order
  std::vector<std::optional<std::string>> done_keys;     // status "done"
  std::uint64_t other_unfinished = 0;
  // The SQLite library's text when the queue could not be read; then everything else is empty.
  std::optional<std::string> read_error;
};

struct HermesDispatchEnvironment {
  std::filesystem::path binary;
  HermesBoardQueue queue;
  std::optional<std::filesystem::path> workspace_root;
  bool board_exists = false;
  bool config_present = false;
  bool workspace_is_git_root = false;
  // Why a run may not have the workspace: it holds the home or what the app keeps or runs.
  std::optional<std::string> app_refusal;

  // The facts under the user's home folder (the current folder when there is none). Never fails:
  // every problem becomes a fact.
  static HermesDispatchEnvironment local(std::string_view workspace);
  static HermesDispatchEnvironment in_home(const std::filesystem::path& home, std::string_view workspace);
};

// ~/.hermes/kanban/boards/keldane-night, and its database.
std::filesystem::path hermes_board_dir(const std::filesystem::path& home);
std::filesystem::path hermes_board_db();

// The board's unfinished work, read through a read-only, query-only connection.
HermesBoardQueue read_board_queue(const std::filesystem::path& database);

}  // namespace keldane::dispatch
