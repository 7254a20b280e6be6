#include "connectors/sqlite_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/folders.hpp"
#include "platform/process_fd.hpp"

namespace keldane::connectors {

namespace {

constexpr std::string_view kFolderPrefix = ".tool-store-";
constexpr std::string_view kFolderPattern = ".tool-store-XXXXXX";
// A copy lives only while a command runs; one this old was left by a process that died mid-read.
constexpr auto kAbandonedAfter = std::chrono::hours(1);
// The log header: magic, version, page size, checkpoint sequence, then the two salts.
constexpr off_t kLogSaltsOffset = 16;
constexpr std::uint64_t kLogHeaderSize = 32;

std::atomic<std::uint64_t> copy_limit{kPrivateCopyLimit};

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  return std::filesystem::path(path.string() + std::string(suffix));
}

std::string error_text(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::generic_category().message(error);
}

FileStamp file_stamp(const struct stat& info) {
  return FileStamp{info.st_dev, info.st_ino, static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec,
                   info.st_mtim.tv_nsec};
}

// Zeros for a log too short to have a header yet.
Result<std::array<unsigned char, 8>> log_salts(const std::filesystem::path& log) {
  std::array<unsigned char, 8> salts{};
  platform::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(error_text(log, errno));
  const ssize_t read = ::pread(fd.get(), salts.data(), salts.size(), kLogSaltsOffset);
  if (read < 0) return fail(error_text(log, errno));
  if (static_cast<std::size_t>(read) != salts.size()) salts.fill(0);
  return salts;
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

Status copy_private(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, error);
  if (!error) std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                           error);
  if (error) return fail(from.string() + ": " + error.message());
  return {};
}

// Copies of other tools' data must not pile up in ours after a crash.
void remove_abandoned_copies(const std::filesystem::path& base) {
  std::error_code error;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(kFolderPrefix) || !it->is_directory(error) || it->is_symlink(error)) continue;
    const auto written = std::filesystem::last_write_time(it->path(), error);
    if (error) {
      error.clear();
      continue;
    }
    if (now - written < kAbandonedAfter) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

// The copy is whole when the source looked the same before and after, and the copied log is the
// log that was looked at. The store is copied before its log: until the log restarts (which changes
// its salts), a checkpoint writes into the store only pages that the log still holds, so a store
// copied earlier than its log is never ahead of it.
Result<bool> copy_whole(const std::filesystem::path& database, const SourceStamp& before,
                        const std::filesystem::path& copy) {
  auto copied = copy_private(database, copy);
  if (copied) copied = copy_private(with_suffix(database, "-wal"), with_suffix(copy, "-wal"));
  auto after = stamp_source(database);
  if (!after || *after != before) return false;
  if (!copied) return fail(copied.error());
  auto salts = KELDANE_TRY(log_salts(with_suffix(copy, "-wal")));
  return salts == before.log_salts;
}

}  // namespace

Result<SourceStamp> stamp_source(const std::filesystem::path& database) {
  SourceStamp stamp;
  struct stat info {};
  if (::stat(database.c_str(), &info) != 0) return fail(error_text(database, errno));
  stamp.database = file_stamp(info);
  const auto log = with_suffix(database, "-wal");
  if (::stat(log.c_str(), &info) != 0) {
    if (errno == ENOENT) return stamp;
    return fail(error_text(log, errno));
  }
  stamp.log = file_stamp(info);
  if (stamp.log->size >= kLogHeaderSize) stamp.log_salts = KELDANE_TRY(log_salts(log));
  return stamp;
}

ScopedPrivateCopyLimit::ScopedPrivateCopyLimit(std::uint64_t bytes) : previous_(copy_limit.exchange(bytes)) {}

ScopedPrivateCopyLimit::~ScopedPrivateCopyLimit() { copy_limit.store(previous_); }

PrivateCopy::PrivateCopy(std::filesystem::path database, SourceStamp source)
    : database_(std::move(database)), source_(std::move(source)) {}

PrivateCopy::~PrivateCopy() {
  try {
    std::error_code ignored;
    std::filesystem::remove_all(database_.parent_path(), ignored);
  } catch (...) {
    // Out of memory while removing: the folder stays, private as it was made, until the sweep.
  }
}

void PrivateCopy::mark_in_use() const {
  std::error_code ignored;
  std::filesystem::last_write_time(database_.parent_path(), std::filesystem::file_time_type::clock::now(), ignored);
}

Result<std::unique_ptr<PrivateCopy>> copy_store_privately(const std::filesystem::path& database) {
  const SourceStamp before = KELDANE_TRY(stamp_source(database));
  if (!before.log) return nullptr;
  const std::uint64_t size = before.database.size + before.log->size;
  const std::uint64_t limit = copy_limit.load();
  if (size > limit) {
    return fail("로그 색인을 열어 둔 도구가 없는 저장소는 사본으로 읽는데, 저장소와 로그가 " + mebibytes(size) +
                "로 사본 한도 " + mebibytes(limit) + "를 넘어 읽지 않았습니다.");
  }
  const std::filesystem::path base = platform::app_data_dir();
  KELDANE_TRY_STATUS(platform::create_private_dirs(base));
  remove_abandoned_copies(base);
  std::string pattern = (base / kFolderPattern).string();
  // mkdtemp makes the folder 0700 under a name no other reader can have taken.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(error_text(pattern, errno));
  auto copy = std::make_unique<PrivateCopy>(std::filesystem::path(pattern) / database.filename(), before);
  if (!KELDANE_TRY(copy_whole(database, before, copy->database()))) return nullptr;
  return copy;
}

}  // namespace keldane::connectors
