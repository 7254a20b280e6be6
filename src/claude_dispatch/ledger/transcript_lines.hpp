#pragma once

// One pass over a Claude Code transcript's lines, for readers that stop as soon as they know.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/line_reader.hpp"
#include "platform/tool_file.hpp"

namespace keldane::claude_dispatch::ledger {

inline constexpr std::size_t kTranscriptLineCap = 2 * 1024 * 1024;

// What a line tells a scan of a transcript.
enum class Scan { next, found, stop };

// Whether `judge` answers found for some line: it is given the lines in order, one longer than
// kTranscriptLineCap passed over, until it answers other than next; the file is read no further.
// A read that keeps failing ends the scan; a passing hiccup does not.
template <typename Judge>
bool scan_transcript_lines(const std::filesystem::path& transcript, Judge judge) {
  constexpr std::size_t kReadChunk = 8192;
  constexpr int kMaxFailedReads = 8;
  auto opened = platform::open_tool_file(transcript.string());
  if (!opened) return false;
  const int fd = opened->release();
  platform::LineSplitter lines(kTranscriptLineCap);
  auto verdict = Scan::next;
  auto take = [&](const platform::Line& line) {
    if (!line.truncated) verdict = judge(std::string_view(line.text));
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
      break;
    }
    for (const auto& line : lines.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
      if (take(line)) break;
    }
  }
  ::close(fd);
  return verdict == Scan::found;
}

}  // namespace keldane::claude_dispatch::ledger
