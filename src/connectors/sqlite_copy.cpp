#include "connectors/sqlite_copy.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/folders.hpp"

namespace keldane::connectors {

namespace {

constexpr std::string_view kFolderPrefix = ".tool-store-";
constexpr std::string_view kFolderPattern = ".tool-store-XXXXXX";
// A copy lives only while one read runs; one this old was left by a process that died mid-read.
constexpr auto kAbandonedAfter = std::chrono::hours(1);

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  return std::filesystem::path(path.string() + std::string(suffix));
}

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

}  // namespace

bool log_without_index(const std::filesystem::path& database) {
  std::error_code error;
  if (!std::filesystem::exists(with_suffix(database, "-wal"), error) || error) return false;
  return !std::filesystem::exists(with_suffix(database, "-shm"), error) && !error;
}

Result<std::filesystem::path> copy_store_privately(const std::filesystem::path& database) {
  const std::filesystem::path base = platform::app_data_dir();
  KELDANE_TRY_STATUS(platform::create_private_dirs(base));
  remove_abandoned_copies(base);
  std::string pattern = (base / kFolderPattern).string();
  // mkdtemp makes the folder 0700 under a name no other reader can have taken.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(pattern + ": " + std::generic_category().message(errno));
  const std::filesystem::path copy = std::filesystem::path(pattern) / database.filename();
  auto copied = copy_private(database, copy);
  if (copied) copied = copy_private(with_suffix(database, "-wal"), with_suffix(copy, "-wal"));
  if (!copied) {
    remove_private_copy(copy);
    return fail(copied.error());
  }
  return copy;
}

void remove_private_copy(const std::filesystem::path& copied_database) noexcept {
  try {
    std::error_code ignored;
    std::filesystem::remove_all(copied_database.parent_path(), ignored);
  } catch (...) {
    // Out of memory while removing: the folder stays, private as it was made.
  }
}

}  // namespace keldane::connectors
