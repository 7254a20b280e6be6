#include "night_coordinator/workspace_evidence/settings_record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "model/json/json.hpp"
#include "model/json/utf8.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/sha256.hpp"
#include "route_facts/workspace_git.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRecordBytes = 1024 * 1024;
// A workspace with more nested repositories than this has its first ones recorded.
constexpr std::size_t kMaxRecordedFiles = 512;

bool inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_end] = std::ranges::mismatch(folder, path);
  return folder_end == folder.end();
}

std::optional<fs::path> record_path(const fs::path& folder, const std::string& root) {
  if (root.empty() || !fs::path(root).is_absolute()) return std::nullopt;
  return folder / (platform::sha256_hex(root) + ".json");
}

Status validate(const SettingsRecord& record) {
  bool valid = record.version == 1 && !record.root.empty() && record.root.size() <= 4096 &&
               fs::path(record.root).is_absolute() && record.files.size() <= kMaxRecordedFiles;
  for (const auto& file : record.files) {
    valid = valid && !file.path.empty() && file.path.size() <= 4096 && !file.fingerprint.empty() &&
            file.fingerprint.size() <= 160;
  }
  if (!valid) return fail("Git 설정 기록 구조가 올바르지 않습니다.");
  return {};
}

Result<SettingsRecord> read_record(const fs::path& path) {
  auto bytes = platform::read_file_capped(path.string(), kMaxRecordBytes, platform::FollowSymlinks::No);
  if (!bytes) return fail("Git 설정 기록을 읽지 못했습니다.");
  auto record = json::read_text<SettingsRecord>(*bytes);
  if (!record) return fail("Git 설정 기록 형식이 올바르지 않습니다.");
  KELDANE_TRY_STATUS(validate(*record));
  return std::move(*record);
}

Result<std::vector<SettingsRecord>> read_records(const fs::path& folder) {
  std::vector<SettingsRecord> records;
  std::error_code error;
  if (!fs::exists(folder, error) && !error) return records;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".json") continue;
    records.push_back(KELDANE_TRY(read_record(entry.path())));
  }
  if (error) return fail("Git 설정 기록 폴더를 읽지 못했습니다.");
  return records;
}

Status write_record(const fs::path& folder, const SettingsRecord& record) {
  KELDANE_TRY_STATUS(validate(record));
  if (!platform::ensure_private_dir(folder.string())) return fail("Git 설정 기록 폴더를 만들지 못했습니다.");
  const auto path = record_path(folder, record.root);
  if (!path) return fail("Git 설정 기록 구조가 올바르지 않습니다.");
  auto replaced = platform::replace_atomically(path->string(), json::to_pretty(record));
  if (replaced) return {};
  return fail(std::string(platform::replace_failure_text(
      replaced.error(), {.temporary = "Git 설정 임시 기록을 만들지 못했습니다.",
                         .contents = "Git 설정 기록을 안전하게 남기지 못했습니다.",
                         .rename = "Git 설정 기록을 원자적으로 교체하지 못했습니다."})));
}

}  // namespace

fs::path settings_records_dir() { return platform::app_data_dir() / "git-settings"; }

std::vector<GitSettingsFileSnapshot> nested_settings(const fs::path& root) {
  std::vector<GitSettingsFileSnapshot> files;
  for (const auto& folder : route_facts::workspace_git(root).read_only) {
    std::error_code error;
    // A Git folder, not a `.git` pointer file or a submodule's place.
    if (!fs::is_regular_file(folder / "HEAD", error)) continue;
    for (const char* name : {"config", "config.worktree"}) {
      if (files.size() >= kMaxRecordedFiles) return files;
      const auto path = folder / name;
      files.push_back({path.string(), settings_fingerprint(path)});
    }
  }
  return files;
}

Result<std::optional<std::string>> changed_since_record(const fs::path& folder, const std::string& root,
                                                        const std::vector<GitSettingsFileSnapshot>& reads) {
  const fs::path top(root);
  for (const auto& record : KELDANE_TRY(read_records(folder))) {
    const fs::path recorded(record.root);
    if (!inside(recorded, top) && !inside(top, recorded)) continue;
    for (const auto& file : record.files) {
      const bool read_here = inside(fs::path(file.path), top) ||
                             std::ranges::find(reads, file.path, &GitSettingsFileSnapshot::path) != reads.end();
      if (read_here && settings_fingerprint(file.path) != file.fingerprint) return std::optional(file.path);
    }
  }
  return std::optional<std::string>();
}

Status record_settings(const fs::path& folder, const std::string& root,
                       const std::vector<GitSettingsFileSnapshot>& files) {
  const auto path = record_path(folder, root);
  if (!path) return fail("Git 설정 기록 구조가 올바르지 않습니다.");
  SettingsRecord record{1, root, {}};
  struct stat info {};
  if (::lstat(path->c_str(), &info) == 0) {
    record = KELDANE_TRY(read_record(*path));
  } else if (errno != ENOENT) {
    return fail("Git 설정 기록을 읽지 못했습니다.");
  }
  const auto before = record.files.size();
  for (const auto& file : files) {
    if (record.files.size() >= kMaxRecordedFiles) break;
    if (std::ranges::find(record.files, file.path, &GitSettingsFileSnapshot::path) == record.files.end()) {
      record.files.push_back(file);
    }
  }
  if (record.files.size() == before && before > 0) return {};
  return write_record(folder, record);
}

Status check_settings_record(const fs::path& top, const std::string& root,
                             const std::vector<GitSettingsFileSnapshot>& settings) {
  const auto folder = settings_records_dir();
  auto changed = changed_since_record(folder, root, settings);
  if (!changed) return fail("Git 설정 기록을 확인하지 못해 Git을 실행하지 않았습니다: " + changed.error());
  if (*changed) {
    return fail("지난 밤 작업 뒤 검토되지 않은 Git 설정 변경이 있어 Git을 실행하지 않았습니다: " +
                cut_to_bytes(json::sanitize_utf8(**changed), 300));
  }
  auto files = settings;
  for (auto& nested : nested_settings(top)) files.push_back(std::move(nested));
  if (auto kept = record_settings(folder, root, files); !kept) {
    return fail("Git 설정 기록을 남기지 못해 Git을 실행하지 않았습니다: " + kept.error());
  }
  return {};
}

Status accept_settings(const fs::path& folder, const std::string& root) {
  const fs::path top(root);
  for (auto record : KELDANE_TRY(read_records(folder))) {
    const fs::path recorded(record.root);
    const auto path = record_path(folder, record.root);
    if (!path) continue;
    if (inside(recorded, top)) {
      std::error_code error;
      if (!fs::remove(*path, error) && error) return fail("Git 설정 기록을 지우지 못했습니다.");
    } else if (inside(top, recorded)) {
      // A working copy around this one keeps what lies outside it.
      const auto removed = std::erase_if(
          record.files, [&](const GitSettingsFileSnapshot& file) { return inside(fs::path(file.path), top); });
      if (removed > 0) KELDANE_TRY_STATUS(write_record(folder, record));
    }
  }
  return {};
}

}  // namespace keldane::night_coordinator::workspace_evidence
