// Reading the tasks of the Hermes Kanban boards, read-only.
#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <system_error>
#include <tuple>

#include "connectors/connectors.hpp"
#include "connectors/kept_first.hpp"
#include "connectors/store_access.hpp"
#include "control_board/control_board.hpp"
#include "control_board/task_rank.hpp"
#include "platform/folders.hpp"
#include "platform/time_utils.hpp"
#include "platform/unicode.hpp"

namespace keldane::control_board {

namespace fs = std::filesystem;
using connectors::SqliteStatement;

namespace {

constexpr std::string_view kDefaultBoard = "default";
constexpr std::string_view kNoHome = "Hermes 홈 폴더를 찾지 못했습니다.";

constexpr std::string_view kTasksQuery =
    "SELECT id, title, body, status, priority, assignee, workspace_path, model_override, session_id, block_kind, "
    "COALESCE(completed_at, started_at, created_at) AS updated_at, created_at "
    "FROM tasks WHERE status != 'archived' "
    "ORDER BY priority DESC, created_at DESC, id ASC LIMIT ?1";

constexpr std::string_view kOpenTasksCount = "SELECT COUNT(*) FROM tasks WHERE status != 'archived'";

// The tasks kept of all boards together, first in board order: real boards hold hundreds, and
// boards of millions, or thousands of boards, would otherwise cost a task record each.
constexpr std::size_t kMaxKeptTasks = connectors::kMaxKeptSessions;

constexpr int kPriorityColumn = 4;
constexpr int kCreatedColumn = 11;

constexpr std::array<std::string_view, 11> kColumns = {"id",           "title",          "body",       "status",
                                                       "priority",     "assignee",       "workspace_path",
                                                       "model_override", "session_id",   "block_kind", "updated_at"};

fs::path boards_folder(const fs::path& home) { return home / ".hermes" / "kanban" / "boards"; }

std::string board_note(std::string_view board, std::string_view error) {
  return "Hermes Kanban · " + std::string(board) + ": 보드를 읽지 못했습니다 (" + std::string(error) + ")";
}

std::string row_note(std::string_view board, std::string_view error) {
  return "Hermes Kanban · " + std::string(board) + ": 작업 행을 건너뜀 (" + std::string(error) + ")";
}

std::string too_many_tasks_note(std::size_t left_out) {
  return "Hermes Kanban: 작업이 너무 많아 모든 보드를 통틀어 우선순위가 높고 최근인 작업만 남기고 작업 " +
         std::to_string(left_out) + "개를 제외했습니다.";
}

std::string_view storage_class(const SqliteStatement& row, int column) {
  if (row.is_null(column)) return "Null";
  if (row.integer(column)) return "Integer";
  if (row.real(column)) return "Real";
  if (row.text(column)) return "Text";
  return "Blob";
}

std::string invalid_type(const SqliteStatement& row, int column) {
  return "Invalid column type " + std::string(storage_class(row, column)) + " at index: " + std::to_string(column) +
         ", name: " + std::string(kColumns[static_cast<std::size_t>(column)]);
}

// Reads one row; a value of another type than its column's makes the whole row unreadable.
class RowReader {
 public:
  explicit RowReader(const SqliteStatement& row) : row_(row) {}

  std::string text(int column) {
    auto value = row_.text(column);
    if (!value) note_error(column);
    return value.value_or(std::string());
  }

  std::optional<std::string> optional_text(int column) {
    if (row_.is_null(column)) return std::nullopt;
    auto value = row_.text(column);
    if (!value) note_error(column);
    return value;
  }

  std::optional<std::int64_t> optional_integer(int column) {
    if (row_.is_null(column)) return std::nullopt;
    auto value = row_.integer(column);
    if (!value) note_error(column);
    return value;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  void note_error(int column) {
    if (!error_) error_ = invalid_type(row_, column);
  }

  const SqliteStatement& row_;
  std::optional<std::string> error_;
};

Result<HermesTaskEvidence> read_task(const SqliteStatement& row, std::string_view board) {
  RowReader read(row);
  HermesTaskEvidence task;
  task.board = board;
  task.id = read.text(0);
  task.title = read.text(1);
  task.body = read.optional_text(2);
  task.status = HermesTaskStatus::from(read.text(3));
  task.priority = read.optional_integer(4);
  task.assignee = read.optional_text(5);
  task.workspace_path = read.optional_text(6);
  task.model_override = read.optional_text(7);
  task.session_id = read.optional_text(8);
  task.block_kind = read.optional_text(9);
  if (auto seconds = read.optional_integer(10)) task.updated_at = time_utils::unix_seconds_to_rfc3339(*seconds);
  if (read.error()) return fail(*read.error());
  return task;
}

// A row in its place; an unreadable row keeps its place and becomes a note.
struct RankedTask {
  TaskRank rank;
  Result<HermesTaskEvidence> task;
};

struct RankedBefore {
  bool operator()(const RankedTask& a, const RankedTask& b) const { return comes_before(a.rank, b.rank); }
};

using KeptTasks = connectors::KeptFirst<RankedTask, RankedBefore>;

struct BoardRead {
  std::vector<RankedTask> rows;
  std::size_t open = 0;  // the board's open tasks, read or not
};

// One state of the board, whole: a failing step gives no task of it at all. Rows that do not come
// before `last_kept` could not be kept, and the query orders them, so the read stops at the first.
Result<BoardRead> read_board_once(sqlite3* db, std::string_view board, std::size_t place, const TaskRank* last_kept) {
  auto query = KELDANE_TRY(SqliteStatement::prepare(db, kTasksQuery));
  KELDANE_TRY_STATUS(query.bind_int64(1, static_cast<std::int64_t>(kMaxKeptTasks)));
  BoardRead read;
  bool stopped = false;
  while (KELDANE_TRY(query.step())) {
    TaskRank rank{SqlOrderValue::of(query, kPriorityColumn), SqlOrderValue::of(query, kCreatedColumn),
                  SqlOrderValue::of(query, 0), place, read.rows.size()};
    if (last_kept != nullptr && !comes_before(rank, *last_kept)) {
      stopped = true;
      break;
    }
    auto task = read_task(query, board);
    if (!task) task = fail(row_note(board, task.error()));
    read.rows.push_back({std::move(rank), std::move(task)});
  }
  read.open = read.rows.size();
  if (stopped || read.rows.size() == kMaxKeptTasks) {
    auto counted = KELDANE_TRY(SqliteStatement::prepare(db, kOpenTasksCount));
    if (KELDANE_TRY(counted.step())) {
      const auto open = static_cast<std::size_t>(std::max<std::int64_t>(0, counted.integer(0).value_or(0)));
      read.open = std::max(read.open, open);
    }
  }
  return read;
}

// A note and the board it is about, so that notes come in board order.
struct PlacedNote {
  std::size_t board = 0;
  std::string text;
};

}  // namespace

HermesTaskStatus HermesTaskStatus::from(std::string_view text) {
  using enum Kind;
  constexpr std::array<std::pair<std::string_view, Kind>, 8> kKnown = {{{"triage", triage},
                                                                        {"todo", todo},
                                                                        {"scheduled", scheduled},
                                                                        {"ready", ready},
                                                                        {"running", running},
                                                                        {"blocked", blocked},
                                                                        {"review", review},
                                                                        {"done", done}}};
  for (const auto& [name, kind] : kKnown) {
    if (text == name) return {kind, std::string(text)};
  }
  return {unknown, std::string(text)};
}

FolderListing list_folder(const fs::path& folder) {
  FolderListing listing;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return listing;
  // increment() with an error code, never ++: a listing that fails part-way must not throw.
  for (const fs::directory_iterator end; entries != end;) {
    listing.entries.push_back(entries->path());
    entries.increment(error);
    if (error) {
      listing.broke_off = error.message();
      break;
    }
  }
  return listing;
}

std::vector<KanbanBoard> boards_in_listing(const FolderListing& listing, std::vector<std::string>& notes) {
  std::vector<KanbanBoard> boards;
  for (const fs::path& entry : listing.entries) {
    std::string name = entry.filename().string();
    if (!platform::is_valid_utf8(name)) continue;
    fs::path database = entry / "kanban.db";
    // A board whose database is no file to read is named, never passed over as no board.
    const auto present = connectors::store_file_present(database);
    if (!present) {
      notes.push_back(board_note(name, present.error()));
    } else if (*present) {
      boards.push_back({std::move(name), std::move(database)});
    }
  }
  std::ranges::sort(boards, {}, &KanbanBoard::name);
  if (listing.broke_off) {
    notes.push_back("Hermes Kanban: 보드 폴더를 끝까지 읽지 못했습니다 (" + *listing.broke_off + ")");
  }
  return boards;
}

std::vector<KanbanBoard> additional_board_paths(const fs::path& home) {
  std::vector<std::string> notes;
  return boards_in_listing(list_folder(boards_folder(home)), notes);
}

HermesTaskLoad load_hermes_tasks() { return load_hermes_tasks(platform::home_dir()); }

HermesTaskLoad load_hermes_tasks(const std::optional<fs::path>& home) {
  HermesTaskLoad load;
  if (!home) {
    load.notes.emplace_back(kNoHome);
    return load;
  }
  std::vector<KanbanBoard> boards{{std::string(kDefaultBoard), *home / ".hermes" / "kanban.db"}};
  std::ranges::move(boards_in_listing(list_folder(boards_folder(*home)), load.notes), std::back_inserter(boards));
  // One bound over every board, read one board at a time: at most one board's rows and the kept
  // ones are ever held.
  KeptTasks kept(kMaxKeptTasks);
  std::size_t open = 0;
  std::vector<PlacedNote> notes;
  for (std::size_t place = 0; place < boards.size(); ++place) {
    const KanbanBoard& board = boards[place];
    // A board without a database simply has no tasks yet; one with something else there is named.
    const auto present = connectors::store_file_present(board.database);
    if (!present) {
      notes.push_back({place, board_note(board.name, present.error())});
      continue;
    }
    if (!*present) continue;
    const RankedTask* last_kept = kept.last_kept();
    auto read = connectors::read_store(board.database, [&](sqlite3* db) {
      return read_board_once(db, board.name, place, last_kept ? &last_kept->rank : nullptr);
    });
    if (!read) {
      notes.push_back({place, board_note(board.name, read.error())});
      continue;
    }
    open += read->open;
    for (RankedTask& row : read->rows) kept.offer(std::move(row));
  }

  std::vector<RankedTask> rows = std::move(kept).take();
  // Each board's tasks together, in its own order, the boards in reading order.
  std::ranges::sort(rows, [](const RankedTask& a, const RankedTask& b) {
    return std::tie(a.rank.board, a.rank.row) < std::tie(b.rank.board, b.rank.row);
  });
  load.tasks.reserve(rows.size());
  for (RankedTask& row : rows) {
    if (row.task) {
      load.tasks.push_back(*std::move(row.task));
    } else {
      notes.push_back({row.rank.board, std::move(row.task.error())});
    }
  }
  std::ranges::stable_sort(notes, {}, &PlacedNote::board);
  for (PlacedNote& note : notes) load.notes.push_back(std::move(note.text));
  if (open > rows.size()) load.notes.push_back(too_many_tasks_note(open - rows.size()));
  return load;
}

}  // namespace keldane::control_board
