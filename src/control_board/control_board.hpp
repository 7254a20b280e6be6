#pragma once

// The control board: one work item per project seen in the last day's sessions and one per Hermes
// Kanban task, each placed in a lane, with a human gate where a person must act first. Read-only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/board.hpp"
#include "model/morning.hpp"
#include "model/session.hpp"
#include "platform/time_text.hpp"

namespace keldane::control_board {

// A Kanban task's status, read exactly (letter case counts); any other text is carried along.
struct HermesTaskStatus {
  enum class Kind { triage, todo, scheduled, ready, running, blocked, review, done, unknown };

  Kind kind = Kind::unknown;
  std::string text;

  static HermesTaskStatus from(std::string_view text);

  bool operator==(const HermesTaskStatus&) const = default;
};

// One task row of one board.
struct HermesTaskEvidence {
  std::string board;
  std::string id;
  std::string title;
  std::optional<std::string> body;
  HermesTaskStatus status;
  std::optional<std::int64_t> priority;
  std::optional<std::string> assignee;
  std::optional<std::string> workspace_path;
  std::optional<std::string> model_override;
  std::optional<std::string> session_id;
  std::optional<std::string> block_kind;
  std::optional<std::string> updated_at;  // from the last of completed, started, created

  bool operator==(const HermesTaskEvidence&) const = default;
};

// The tasks of every board, and the problems met while reading them.
struct HermesTaskLoad {
  std::vector<HermesTaskEvidence> tasks;
  std::vector<std::string> notes;
};

struct KanbanBoard {
  std::string name;
  std::filesystem::path database;

  bool operator==(const KanbanBoard&) const = default;
};

// The tasks of the default board and of every named board below the home folder: of all boards
// together, the 10,000 first by priority, then newest creation, then id (the earlier board on a
// tie), each board's in its own order and the boards in name order, the default first; a note
// counts the ones left out. Never fails.
HermesTaskLoad load_hermes_tasks(const std::optional<std::filesystem::path>& home);

// The same, with the home folder of the process's environment.
HermesTaskLoad load_hermes_tasks();

// The named boards (folders of .hermes/kanban/boards holding a kanban.db), sorted by name.
std::vector<KanbanBoard> additional_board_paths(const std::filesystem::path& home);

// One folder's listing: the entries in listing order, and why it ended early when it did.
struct FolderListing {
  std::vector<std::filesystem::path> entries;
  std::optional<std::string> broke_off;
};

// Lists a folder without throwing; a missing or unreadable folder is an empty listing, an error
// part-way ends the listing there.
FolderListing list_folder(const std::filesystem::path& folder);

// The named boards among a listing of .hermes/kanban/boards, sorted by name. A listing that broke
// off adds a note, since boards may be missing.
std::vector<KanbanBoard> boards_in_listing(const FolderListing& listing, std::vector<std::string>& notes);

// An item of the morning brief, with the workspace its approved draft runs in.
struct NightWork {
  model::MorningBriefItem item;
  std::string workspace;

  bool operator==(const NightWork&) const = default;
};

// The board of the snapshot's sessions of the 24 hours before `now`, of the tasks and of the
// night's work, in lane order. The night's items take their states from the morning brief alone,
// counted as the brief counts them; a project they run in is shown by them. Its warnings are left
// empty for the caller. Never fails.
model::ControlBoard build_control_board(const model::Snapshot& snapshot, std::vector<HermesTaskEvidence> tasks,
                                        platform::WallTime now, const std::vector<NightWork>& night = {});

// Whether the words of a goal suggest acting outside the workspace: sending, publishing,
// deleting, paying, merging, sharing, inviting, cancelling. A substring is enough; the night
// contract's own rule that forbids them is no such word.
bool may_have_external_side_effect(std::string_view text);

}  // namespace keldane::control_board
