#pragma once

// How a connection to a tool's SQLite store is opened and read: where the store lies, through the
// read-only VFS (read_only_vfs.hpp), so no layout of the tool's files and no tool closing or
// starting meanwhile makes a read create, change or remove anything in the tool's folder.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace keldane::connectors {

inline constexpr std::string_view kStoreChangedWhileRead =
    "저장소가 읽는 동안 계속 바뀌어 온전한 내용을 읽지 못했습니다.";

// A store with a hot rollback journal: its tool stopped mid-write, and only a writer may roll the
// journal back.
inline constexpr std::string_view kStoreLeftMidWrite =
    "도구가 저장소에 쓰는 도중에 멈춰 저장소를 읽을 수 없습니다. 도구가 저장소를 다시 열면 읽을 수 있습니다.";

// A store whose tool holds it locked while it runs (exclusive locking mode), with nothing else that
// shows what it does: no read can be made whole until the tool lets go.
inline constexpr std::string_view kStoreHeldLocked =
    "도구가 실행되는 동안 저장소를 잠가 두고 있어 저장소를 읽을 수 없습니다. 도구가 끝나면 읽을 수 있습니다.";

// A store that could not be read whole within a whole read's time: its log is too large to index in
// one read (the next one goes on from where it stopped), or the read itself takes longer (the next
// one starts again). Either way the next read tries again.
inline constexpr std::string_view kStoreReadOutOfTime =
    "정해진 시간 안에 저장소를 온전히 읽지 못했습니다. 다음에 읽을 때 다시 읽습니다.";

// Whether `error` is a whole read given up (read_store_whole): the store kept changing, its tool
// holds it locked, its tool left it mid-write, or it could not be read in time. No part of the
// store was read whole.
inline bool whole_read_given_up(std::string_view error) {
  return error == kStoreChangedWhileRead || error == kStoreHeldLocked || error == kStoreLeftMidWrite ||
         error == kStoreReadOutOfTime;
}

// A read that found its store changed under it is made this many times in all, each time from the
// store as it is then.
inline constexpr int kStoreReadAttempts = 5;

// Opens the store read-only; the caller closes the connection (sqlite3_close_v2), also on failure.
int open_store(const std::filesystem::path& database, sqlite3** db);

// What every connection to a tool's store takes right after its open: no checkpoint when it
// closes, temporary data (sorts, temporary tables) in memory, never in a file, a small cache, and
// a busy wait that does not wait for a read refused as a changed store.
Status settle_store_connection(sqlite3* db);

// Whether a statement's failure means that the store changed under the read: nothing it returned
// so far is torn, and a new read transaction reads the store as it is now. Inside a whole read
// (read_store_whole) also a writer holding the store's lock past the busy wait, a journal that a
// writer left as the read took its lock (a live tool mid-save), and any error met while the store
// shows a change. A true answer is counted against the whole read under way on this thread.
bool store_changed_while_read(sqlite3* db, int code);

// Whether the test fault (set_step_fault_for_testing) fails the `step`-th step of `statement` as a
// changed store; a true answer is counted as the change.
bool step_fault_due(sqlite3_stmt* statement, int step);

// The error text for a failed call on `db` that gave `code`; a hot journal says what it means.
std::string store_error(sqlite3* db, int code);

// Pauses before read attempt `attempt` (from 2), giving a writer mid-commit time to finish.
void pause_before_read_attempt(int attempt);

// Whether a call on `db` that met a changed store may be made again on the same connection: not
// inside an open transaction, which keeps the state it began with, nor while a whole read
// (read_store_whole) opens its connection: the whole read is made again from a new one.
bool may_repeat_in_place(sqlite3* db);

// Runs `attempt` (an SQLite call on `db` giving its result code) again, up to kStoreReadAttempts
// times in all, while the store changed under it; `before_repeat` runs before each pause. Gives
// the last code, which is never that of a changed store: when no attempt is left, or `may_repeat`
// is false because a torn result would already have been returned, it fails with
// kStoreChangedWhileRead.
// Nothing is repeated where may_repeat_in_place says no.
template <typename Attempt, typename BeforeRepeat>
Result<int> read_retrying(sqlite3* db, bool may_repeat, Attempt&& attempt, BeforeRepeat&& before_repeat) {
  may_repeat = may_repeat && may_repeat_in_place(db);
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

// Reads a tool's store whole: `read` runs on a freshly opened connection (open_read_only_sqlite)
// inside one read transaction, so that all its statements see one state of the store. The store is
// checked once when `read` is done, not after every page: when it changed under the read, or one of
// its statements met a change, also one whose failure `read` passed over, whatever `read` answered
// is void. The connection is then closed and the whole read is made again from a new one, whose
// log index is built afresh, after a pause; when every attempt met a change, or the store kept
// changing for a few seconds (every wait of the attempts included), it fails with
// kStoreChangedWhileRead, or with what was truly met: kStoreLeftMidWrite where the last attempt
// still found a journal that only a writer may roll back, kStoreHeldLocked where every attempt
// only found its tool holding the store locked. The bound holds inside each attempt too: a page or
// log read past it fails, and the whole read with kStoreReadOutOfTime. `read` starts each attempt
// from nothing: it keeps nothing from an earlier one.
Status read_store_whole(const std::filesystem::path& database, const std::function<Status(sqlite3* db)>& read);

// read_store_whole for a read that gives a value.
template <typename Read, typename Answer = std::invoke_result_t<Read&, sqlite3*>>
Answer read_store(const std::filesystem::path& database, Read&& read) {
  std::optional<typename Answer::value_type> value;
  KELDANE_TRY_STATUS(read_store_whole(database, [&](sqlite3* db) -> Status {
    value.reset();
    auto got = read(db);
    if (!got) return fail(std::move(got).error());
    value.emplace(*std::move(got));
    return {};
  }));
  return *std::move(value);
}

// Makes the `step`-th step (from 1; past 1 it comes after a row) of every statement whose text
// holds `statement` (empty: of every statement) fail as a store that changed under the read, `times`
// times in all (-1: without end); 0 turns the fault off. The check at the end of a whole read counts
// as the first step of a statement "COMMIT", which only that text names.
void set_step_fault_for_testing(int step, int times, std::string statement = {});

// Sets how long a whole read may take in all (3 s unless a test sets another); zero restores it.
void set_whole_read_limit_for_testing(std::chrono::milliseconds limit);

}  // namespace keldane::connectors
