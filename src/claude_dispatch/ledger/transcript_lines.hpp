#pragma once

// One pass over a Claude Code transcript's lines, for readers that stop as soon as they know.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/line_reader.hpp"
#include "platform/tool_file.hpp"

namespace keldane::claude_dispatch::ledger {

inline constexpr std::size_t kTranscriptLineCap = 2 * 1024 * 1024;

// What a line tells a scan of a transcript.
enum class Scan { next, found, stop };

// How a scan ended: whether `judge` answered found, and what it could not be given.
struct ScanEnd {
  bool found = false;
  bool opened = false;
  // The file was read to its end or to the line that decided.
  bool read_whole = false;
  // Lines longer than kTranscriptLineCap, passed over.
  std::uint64_t too_long = 0;
};

// The lines in order to `judge`, one longer than kTranscriptLineCap passed over (and counted),
// until it answers other than next; the file is read no further. A read that keeps failing ends
// the scan; a passing hiccup does not. `on_too_long` hears of each line passed over, in its place.
template <typename Judge, typename TooLong>
ScanEnd scan_transcript(const std::filesystem::path& transcript, Judge judge, TooLong on_too_long) {
  constexpr std::size_t kReadChunk = 8192;
  constexpr int kMaxFailedReads = 8;
  ScanEnd end;
  auto opened = platform::open_tool_file(transcript.string());
  if (!opened) return end;
  const int fd = opened->release();
  end.opened = true;
  platform::LineSplitter lines(kTranscriptLineCap);
  auto verdict = Scan::next;
  auto take = [&](const platform::Line& line) {
    if (line.truncated) {
      ++end.too_long;
      on_too_long();
    } else {
      verdict = judge(std::string_view(line.text));
    }
    return verdict != Scan::next;
  };
  std::array<char, kReadChunk> chunk{};
  int failed_reads = 0;
  while (verdict == Scan::next) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR || ++failed_reads < kMaxFailedReads) continue;
      break;
    }
    if (got == 0) {
      if (auto last = lines.finish()) take(*last);
      end.read_whole = true;
      break;
    }
    for (const auto& line : lines.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
      if (take(line)) break;
    }
  }
  ::close(fd);
  if (verdict != Scan::next) end.read_whole = true;
  end.found = verdict == Scan::found;
  return end;
}

// Whether `judge` answers found for some line, as scan_transcript gives them.
template <typename Judge>
bool scan_transcript_lines(const std::filesystem::path& transcript, Judge judge) {
  return scan_transcript(transcript, std::move(judge), [] {}).found;
}

}  // namespace keldane::claude_dispatch::ledger
