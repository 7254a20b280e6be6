#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "connectors/claude.hpp"
#include "platform/time_text.hpp"
#include "platform/tool_file.hpp"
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

// Reads up to `length` bytes at `offset` into `bytes`; short only at the end of the file.
Status read_at(int fd, std::uint64_t offset, std::uint64_t length, std::string& bytes) {
  std::size_t filled = 0;
  std::string error;
  bytes.resize_and_overwrite(length, [&](char* data, std::size_t) {
    while (filled < length) {
      const ssize_t got = ::pread(fd, data + filled, length - filled, static_cast<off_t>(offset + filled));
      if (got < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        break;
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  });
  if (!error.empty()) return fail(std::move(error));
  return {};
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

// The fold of one transcript. The two times are kept parsed and written out once at the end, as
// nearly every line carries a later time than the one before.
class Fold {
 public:
  void window(std::string_view raw) {
    while (!raw.empty()) {
      const auto end = raw.find('\n');
      std::string_view line = raw.substr(0, end);
      raw = end == std::string_view::npos ? std::string_view{} : raw.substr(end + 1);
      if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (may_carry_metadata(line)) this->line(line);
    }
  }

  TranscriptMetadata take() {
    if (earliest_) folded_.earliest = platform::format_rfc3339(earliest_->instant, earliest_->offset);
    if (latest_) folded_.latest = platform::format_rfc3339(latest_->instant, latest_->offset);
    return std::move(folded_);
  }

 private:
  void line(std::string_view line) {
    auto event = parse_event_metadata(line);
    if (!event) return;
    take_first(folded_.session_id, event->session_id);
    take_first(folded_.cwd, event->cwd);
    take_first(folded_.git_branch, event->git_branch);
    if (event->ai_title) folded_.ai_title = std::move(event->ai_title);
    if (event->timestamp) offer_time(*event->timestamp);
  }

  // Equal instants keep the time met first, in its own offset.
  void offer_time(std::string_view text) {
    const auto offered = platform::parse_rfc3339(text);
    if (!offered) return;
    if (!earliest_ || offered->instant < earliest_->instant) earliest_ = offered;
    if (!latest_ || offered->instant > latest_->instant) latest_ = offered;
  }

  TranscriptMetadata folded_;
  std::optional<platform::Rfc3339Time> earliest_;
  std::optional<platform::Rfc3339Time> latest_;
};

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
  auto opened = platform::open_tool_file(path.string());
  if (!opened) return fail(opened.error().text(path.string()));
  FileDescriptor file(opened->release());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(std::strerror(errno));
  const auto length = static_cast<std::uint64_t>(info.st_size);

  // One window buffer per thread: transcripts are read by the thousand.
  thread_local std::string window;
  Fold fold;
  KELDANE_TRY(read_at(file.get(), 0, std::min(length, kTranscriptWindowBytes), window));
  fold.window(window);
  // Between one and two windows long, the two reads overlap and the shared lines are read twice.
  if (length > kTranscriptWindowBytes) {
    KELDANE_TRY(read_at(file.get(), length - kTranscriptWindowBytes, kTranscriptWindowBytes, window));
    fold.window(window);
  }
  return fold.take();
}

}  // namespace keldane::connectors::claude
