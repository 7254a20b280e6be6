#include "context_brief/transcript_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace keldane::context_brief {

namespace {

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

Status for_each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& each,
                     LineRange range, std::size_t buffer_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  const std::unique_ptr<char[]> buffer(new char[buffer_size]);
  // A range that starts inside the file starts with the first line after the line break before
  // `begin`; the byte before it is read to find that break.
  std::uint64_t offset = range.begin == 0 ? 0 : range.begin - 1;
  bool seeking = range.begin != 0;
  std::uint64_t line_begin = range.begin;  // file offset of the line being gathered
  std::size_t filled = 0;  // bytes of the unfinished line at the start of the buffer
  std::string spill;       // the head of a line longer than the buffer
  while (line_begin < range.end) {
    const ssize_t got = ::pread(fd, buffer.get() + filled, buffer_size - filled, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    offset += static_cast<std::uint64_t>(got);
    const std::size_t end = filled + static_cast<std::size_t>(got);
    const std::uint64_t buffer_offset = offset - end;
    std::size_t start = 0;
    // Only the bytes just read can hold a line break.
    for (std::size_t from = filled;;) {
      const void* found = std::memchr(buffer.get() + from, '\n', end - from);
      if (found == nullptr) break;
      const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.get());
      if (seeking) {
        seeking = false;
      } else if (spill.empty()) {
        each(without_carriage_return(std::string_view(buffer.get() + start, newline - start)));
      } else {
        spill.append(buffer.get() + start, newline - start);
        each(without_carriage_return(spill));
        spill.clear();
      }
      start = newline + 1;
      from = start;
      line_begin = buffer_offset + start;
      if (line_begin >= range.end) break;
    }
    if (seeking) {
      filled = 0;  // still before the range's first line
    } else if (start == 0 && end == buffer_size) {
      spill.append(buffer.get(), end);
      filled = 0;
    } else {
      std::memmove(buffer.get(), buffer.get() + start, end - start);
      filled = end - start;
    }
  }
  ::close(fd);
  if (line_begin < range.end && !seeking) {
    spill.append(buffer.get(), filled);
    if (!spill.empty()) each(without_carriage_return(spill));
  }
  return {};
}

}  // namespace keldane::context_brief
