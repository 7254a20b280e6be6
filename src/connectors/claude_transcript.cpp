#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "connectors/claude.hpp"
#include "platform/time_text.hpp"
#include "platform/unicode.hpp"

namespace keldane::connectors::claude {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `length` bytes at `offset`; short only at the end of the file.
Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string bytes(length, '\0');
  std::size_t filled = 0;
  while (filled < length) {
    ssize_t got = ::pread(fd, bytes.data() + filled, length - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// Lines that can carry metadata name one of these; the rest are never parsed.
bool may_carry_metadata(std::string_view line) {
  return line.find("sessionId") != std::string_view::npos || line.find("gitBranch") != std::string_view::npos ||
         line.find("aiTitle") != std::string_view::npos || line.find("\"cwd\"") != std::string_view::npos ||
         line.find("\"timestamp\"") != std::string_view::npos;
}

void take_first(std::optional<std::string>& slot, std::optional<std::string>& value) {
  if (!slot && value) slot = std::move(value);
}

void fold_window(TranscriptMetadata& folded, std::string_view raw) {
  std::string text = platform::clean_utf8(raw);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!may_carry_metadata(line)) continue;
    auto event = parse_event_metadata(line);
    if (!event) continue;
    take_first(folded.session_id, event->session_id);
    take_first(folded.cwd, event->cwd);
    take_first(folded.git_branch, event->git_branch);
    if (event->ai_title) folded.ai_title = std::move(event->ai_title);
    if (event->timestamp) {
      replace_timestamp(folded.earliest, *event->timestamp, false);
      replace_timestamp(folded.latest, *event->timestamp, true);
    }
  }
}

}  // namespace

void replace_timestamp(std::optional<std::string>& slot, std::string_view candidate, bool keep_later) {
  auto offered = platform::parse_rfc3339(candidate);
  if (!offered) return;
  auto rewritten = platform::rewrite_rfc3339(candidate);
  if (!rewritten) return;
  auto held = slot ? platform::parse_rfc3339_instant(*slot) : std::nullopt;
  if (!held) {
    slot = std::move(rewritten);
    return;
  }
  bool wins = keep_later ? offered->instant > *held : offered->instant < *held;
  if (wins) slot = std::move(rewritten);
}

Result<TranscriptMetadata> read_transcript_metadata(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(std::strerror(errno));
  auto length = static_cast<std::uint64_t>(info.st_size);

  TranscriptMetadata folded;
  auto head = KELDANE_TRY(read_at(file.get(), 0, std::min(length, kTranscriptWindowBytes)));
  // Between one and two windows long, the two reads overlap and the shared lines are read twice.
  std::string tail;
  if (length > kTranscriptWindowBytes) {
    tail = KELDANE_TRY(read_at(file.get(), length - kTranscriptWindowBytes, kTranscriptWindowBytes));
  }
  fold_window(folded, head);
  fold_window(folded, tail);
  return folded;
}

}  // namespace keldane::connectors::claude
