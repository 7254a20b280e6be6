#pragma once

// What the sources that keep their newest sessions share: how a session's update time ranks, as
// the snapshot ranks it too, and, for stores of one file per session, the file times that let a
// reader find the newest sessions without reading every file.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "connectors/kept_first.hpp"
#include "platform/time_text.hpp"

namespace keldane::connectors {

// How a session's update time ranks: an instant above a text that is no time, both above none.
// Instants are compared as such, so offsets other than +00:00 order correctly.
struct SessionTime {
  enum Tier { none, unreadable, instant } tier = none;
  platform::WallTime at{};
  std::string text;

  static SessionTime of(const std::optional<std::string>& updated_at);

  std::strong_ordering operator<=>(const SessionTime& other) const;
  bool operator==(const SessionTime& other) const { return (*this <=> other) == 0; }
};

// Newest `time` first; of equal times the lower `order`, the one met first.
struct NewerFirst {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    if (auto by_time = a.time <=> b.time; by_time != 0) return by_time > 0;
    return a.order < b.order;
  }
};

// Newest `time` first; of equal times the one whose file's path comes first, so that which of them
// the bound keeps depends neither on the order the folders list their files in nor on the files'
// modification times.
struct NewerFirstByPath {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    if (auto by_time = a.time <=> b.time; by_time != 0) return by_time > 0;
    return a.file.path < b.file.path;
  }
};

// A session file the walk met. Its path is kept as text: a path object also holds each of its
// components, which for a hundred thousand sessions is a hundred megabytes.
struct SessionFile {
  std::string path;
  std::size_t walk_order = 0;
  // When the file was last written, in seconds since 1970; absent when that cannot be read.
  std::optional<std::int64_t> written;
};

// The file's modification time (symbolic links followed) in whole seconds, so that no file time
// however far off overflows a conversion.
std::optional<std::int64_t> written_unix_seconds(const std::filesystem::path& file);

// Newest written first, the files without a time before all, each in walk order among its equals:
// the order in which a read can stop early (cannot_come_before).
void sort_newest_written_first(std::vector<SessionFile>& files);

// True when nothing the file can hold is newer than `last_kept`, the time of the last session
// kept. The tools write a session's time into its file as they write the file, so that time is no
// later than the file's modification time; a day more covers a clock or a time zone written
// wrong. A file without a time may hold anything.
bool cannot_come_before(const SessionFile& file, const SessionTime& last_kept);

// Session files are read side by side this many at a time, newest written first, so that the read
// stops soon after the last one that can be kept.
inline constexpr std::size_t kSessionFileBatch = 256;

template <class T>
struct NewestSessions {
  std::vector<T> kept;       // in walk order
  std::size_t left_out = 0;  // sessions read and not kept, and files never read
};

// The `bound` newest sessions of a store of one file per session. The files are read newest written
// first (sort_newest_written_first), by `read` (a file's path to its answer) a batch at a time side
// by side; `make(order, file, answer)` then makes each answer, in that order, a session T with its
// SessionTime `time`, its `order` and its `file` (none: the file holds no session). The read stops
// at the first file that cannot hold a session newer than the ones kept (cannot_come_before): a
// store of a hundred thousand sessions costs a stat each and a read of about the kept ones.
template <class T, class Read, class Make>
NewestSessions<T> read_newest_sessions(std::vector<SessionFile> files, std::size_t bound, Read&& read, Make&& make) {
  sort_newest_written_first(files);
  KeptFirst<T, NewerFirstByPath> kept(bound);
  const auto can_be_kept = [&](std::size_t i) {
    const T* last = kept.last_kept();
    return last == nullptr || !cannot_come_before(files[i], last->time);
  };
  std::size_t read_to = 0;  // files from here on were never read
  std::vector<std::invoke_result_t<Read&, const std::string&>> answers;
  while (read_to < files.size() && can_be_kept(read_to)) {
    const std::size_t start = read_to;
    std::size_t end = std::min(files.size(), start + kSessionFileBatch);
    while (end > start + 1 && !can_be_kept(end - 1)) --end;
    answers.clear();
    answers.resize(end - start);
    for_each_index(end - start, reader_thread_count(),
                   [&](std::size_t i) { answers[i] = read(files[start + i].path); });
    for (read_to = start; read_to < end && can_be_kept(read_to); ++read_to) {
      if (std::optional<T> session = make(read_to, files[read_to], answers[read_to - start])) {
        kept.offer(*std::move(session));
      }
    }
  }
  NewestSessions<T> result;
  result.left_out = kept.left_out() + (files.size() - read_to);
  files = {};
  result.kept = std::move(kept).take();
  std::ranges::sort(result.kept, {}, [](const T& session) { return session.file.walk_order; });
  return result;
}

}  // namespace keldane::connectors
