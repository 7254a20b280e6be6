#pragma once

// How a connection to a tool's SQLite store is opened and read: where the store lies, through the
// read-only VFS (read_only_vfs.hpp), so no layout of the tool's files and no tool closing or
// starting meanwhile makes a read create, change or remove anything in the tool's folder.

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace keldane::connectors {

inline constexpr std::string_view kStoreChangedWhileRead =
    "저장소가 읽는 동안 계속 바뀌어 온전한 내용을 읽지 못했습니다.";

// A statement that found its store changed mid-read and has returned no row yet is stepped again
// this many times in all, each time from the store as it is then.
inline constexpr int kStoreReadAttempts = 5;

// Opens the store read-only; the caller closes the connection (sqlite3_close_v2), also on failure.
int open_store(const std::filesystem::path& database, sqlite3** db);

// What every connection to a tool's store takes right after its open: no checkpoint when it
// closes, temporary data (sorts, temporary tables) in memory, never in a file, and a small cache.
Status settle_store_connection(sqlite3* db);

// Whether a statement's failure means that the store changed under the read: nothing it returned
// so far is torn, and a new read transaction reads the store as it is now.
bool store_changed_while_read(sqlite3* db, int code);

// Pauses before read attempt `attempt` (from 2), giving a writer mid-commit time to finish.
void pause_before_read_attempt(int attempt);

// Runs `attempt` (an SQLite call on `db` giving its result code) again, up to kStoreReadAttempts
// times in all, while the store changed under it; `before_repeat` runs before each pause. Gives
// the last code, which is never that of a changed store: when no attempt is left, or `may_repeat`
// is false because a torn result would already have been returned, it fails with
// kStoreChangedWhileRead.
template <typename Attempt, typename BeforeRepeat>
Result<int> read_retrying(sqlite3* db, bool may_repeat, Attempt&& attempt, BeforeRepeat&& before_repeat) {
  for (int number = 1;; ++number) {
    const int code = attempt();
    if (!store_changed_while_read(db, code)) return code;
    if (!may_repeat || number == kStoreReadAttempts) return fail(std::string(kStoreChangedWhileRead));
    before_repeat();
    pause_before_read_attempt(number + 1);
  }
}

template <typename Attempt>
Result<int> read_retrying(sqlite3* db, Attempt&& attempt) {
  return read_retrying(db, true, std::forward<Attempt>(attempt), [] {});
}

}  // namespace keldane::connectors
