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
                     std::size_t buffer_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  const std::unique_ptr<char[]> buffer(new char[buffer_size]);
  std::size_t filled = 0;  // bytes of the unfinished line at the start of the buffer
  std::string spill;       // the head of a line longer than the buffer
  while (true) {
    const ssize_t got = ::read(fd, buffer.get() + filled, buffer_size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t end = filled + static_cast<std::size_t>(got);
    std::size_t start = 0;
    // Only the bytes just read can hold a line break.
    for (std::size_t from = filled;;) {
      const void* found = std::memchr(buffer.get() + from, '\n', end - from);
      if (found == nullptr) break;
      const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.get());
      if (spill.empty()) {
        each(without_carriage_return(std::string_view(buffer.get() + start, newline - start)));
      } else {
        spill.append(buffer.get() + start, newline - start);
        each(without_carriage_return(spill));
        spill.clear();
      }
      start = newline + 1;
      from = start;
    }
    if (start == 0 && end == buffer_size) {
      spill.append(buffer.get(), end);
      filled = 0;
    } else {
      std::memmove(buffer.get(), buffer.get() + start, end - start);
      filled = end - start;
    }
  }
  ::close(fd);
  spill.append(buffer.get(), filled);
  if (!spill.empty()) each(without_carriage_return(spill));
  return {};
}

}  // namespace keldane::context_brief
