#pragma once

// What the sources that keep their newest sessions share: how a session's update time ranks, as
// the snapshot ranks it too, and, for stores of one file per session, the file times that let a
// reader find the newest sessions without reading every file.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace keldane::connectors
