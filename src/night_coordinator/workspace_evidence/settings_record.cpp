#include "night_coordinator/workspace_evidence/settings_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "model/json/json.hpp"
#include "model/json/parse.hpp"
#include "model/json/value.hpp"
#include "model/json/utf8.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/sha256.hpp"
#include "route_facts/git_programs.hpp"
#include "route_facts/git_settings.hpp"
#include "route_facts/workspace_git.hpp"
#include "sources/workspace_identity.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRecordBytes = 8 * 1024 * 1024;
// Past these a working copy is not recorded, and Git is not run: a record that held only some of
// its repositories would take the others for new ones.
constexpr std::size_t kMaxRecordedFiles = 4096;
constexpr std::size_t kMaxRecordedFolders = 1024;
constexpr std::size_t kMaxHookEntries = 256;
constexpr std::uint64_t kMaxHookBytes = 1024 * 1024;
constexpr std::size_t kMaxShownBytes = 300;

constexpr std::string_view kUnreviewed = "지난 밤 작업 뒤 검토되지 않은 Git 설정 변경이 있어 Git을 실행하지 않았습니다: ";
constexpr std::string_view kUnchecked = "Git 설정 기록을 확인하지 못해 Git을 실행하지 않았습니다: ";

std::string shown(std::string_view path) { return cut_to_bytes(json::sanitize_utf8(path), kMaxShownBytes); }

bool inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_end] = std::ranges::mismatch(folder, path);
  return folder_end == folder.end();
}

// An absolute path without "." or ".." parts or doubled slashes: one whose place `inside` can judge
// from its text.
bool plain_absolute(std::string_view text) {
  if (text.empty() || text.size() > 4096 || text.front() != '/') return false;
  const fs::path path(text);
  return path.lexically_normal() == path && std::ranges::none_of(path, [](const fs::path& part) { return part == ".."; });
}

bool digits(std::string_view part) {
  return !part.empty() && part.size() <= 20 && part.find_first_not_of("0123456789") == std::string_view::npos;
}

// "<device>:<inode>" and, since birth times were kept, ":<seconds>.<nanoseconds>".
bool is_identity(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !digits(text.substr(0, colon))) return false;
  const auto rest = text.substr(colon + 1);
  const auto second = rest.find(':');
  if (second == std::string_view::npos) return digits(rest);
  const auto born = rest.substr(second + 1);
  const auto dot = born.find('.');
  return digits(rest.substr(0, second)) && dot != std::string_view::npos && digits(born.substr(0, dot)) &&
         digits(born.substr(dot + 1));
}

std::string_view device_and_inode(std::string_view identity) {
  const auto colon = identity.find(':');
  if (colon == std::string_view::npos) return identity;
  return identity.substr(0, identity.find(':', colon + 1));
}

std::string identity_of(const fs::path& folder) { return git_folder_identity(folder).value_or("0:0"); }

std::string_view kind_text(route_facts::GitProgramKind kind) {
  return kind == route_facts::GitProgramKind::Hooks ? "hooks" : "program";
}

std::string record_name(std::string_view root) { return platform::sha256_hex(root) + ".json"; }

bool is_record_name(std::string_view name) {
  return name.size() == 64 + 5 && name.ends_with(".json") &&
         name.substr(0, 64).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Status validate(const SettingsRecord& record) {
  bool valid = record.version == 2 && plain_absolute(record.root) && record.files.size() <= kMaxRecordedFiles &&
               record.git_folders.size() <= kMaxRecordedFolders;
  for (const auto& file : record.files) {
    valid = valid && plain_absolute(file.path) && !file.fingerprint.empty() && file.fingerprint.size() <= 160;
  }
  for (const auto& folder : record.git_folders) {
    valid = valid && plain_absolute(folder.path) && is_identity(folder.identity) && !folder.hooks.empty() &&
            folder.hooks.size() <= 160;
  }
  if (record.programs) {
    valid = valid && record.programs->size() <= kMaxRecordedFiles;
    for (const auto& program : *record.programs) {
      valid = valid && plain_absolute(program.path) && (program.kind == "hooks" || program.kind == "program") &&
              !program.fingerprint.empty() && program.fingerprint.size() <= 160;
    }
  }
  if (!valid) return fail("Git 설정 기록 구조가 올바르지 않습니다.");
  return {};
}

// A record that is not the one its name says, or that cannot be read, is damage.
std::string damaged(const fs::path& file) {
  return std::string(kUnchecked) + "Git 설정 기록이 손상되었거나 그 작업 사본의 것이 아닙니다: " + shown(file.native());
}

// A record written before Git folders and their hooks were recorded cannot vouch for them.
bool older_form(std::string_view bytes) {
  const auto node = json::parse(bytes);
  if (!node) return false;
  const auto value = json::to_value(*node);
  return value.is_object() && value.contains("version") && value["version"] == 1;
}

std::string older(const fs::path& file) {
  return std::string(kUnchecked) +
         "Git 설정 기록이 Git 폴더와 훅을 담지 않은 이전 형식입니다. 항목을 검토하면 새로 기록됩니다: " +
         shown(file.native());
}

Result<SettingsRecord> read_record(const fs::path& path) {
  auto bytes = platform::read_file_capped(path.string(), kMaxRecordBytes, platform::FollowSymlinks::No);
  if (!bytes) return fail(platform::failure_text(damaged(path), bytes.error()));
  auto record = json::read_text<SettingsRecord>(*bytes);
  if (!record || !validate(*record) || record_name(record->root) != path.filename().string()) {
    return fail(older_form(*bytes) ? older(path) : damaged(path));
  }
  return std::move(*record);
}

struct FoundRecord {
  fs::path file;
  SettingsRecord record;
};

// The records of working copies inside or around `top`. A damaged record fails the read only when
// its name is one of `ours` (the names of `top`, the folders around it and the working copies
// inside it); any other is some other working copy's, and a copy saved under another name is no
// record at all.
Result<std::vector<FoundRecord>> records_about(const fs::path& folder, const fs::path& top,
                                               const std::set<std::string>& ours) {
  std::vector<FoundRecord> found;
  auto names = platform::folder_names(folder.string());
  if (!names) {
    if (names.error().kind == platform::FileErrorKind::NotFound) return found;
    return fail(platform::failure_text(std::string(kUnchecked) + "Git 설정 기록 폴더를 읽지 못했습니다.", names.error()));
  }
  for (const auto& name : *names) {
    if (!is_record_name(name)) continue;
    const auto file = folder / name;
    auto record = read_record(file);
    if (!record) {
      if (ours.contains(name)) return fail(std::move(record).error());
      continue;
    }
    const fs::path root(record->root);
    if (inside(root, top) || inside(top, root)) found.push_back({file, std::move(*record)});
  }
  return found;
}

std::set<std::string> names_of(const fs::path& top, const std::vector<fs::path>& trees) {
  std::set<std::string> names;
  for (fs::path at = top;; at = at.parent_path()) {
    names.insert(record_name(at.string()));
    if (at == at.parent_path()) break;
  }
  for (const auto& tree : trees) names.insert(record_name(tree.string()));
  return names;
}

// What the working copy holds now: its own settings files, those of the Git folders inside it and
// every Git folder of its layout.
struct Present {
  std::vector<GitSettingsFileSnapshot> files;
  std::vector<GitFolderRecord> folders;
  std::vector<GitProgramRecord> programs;
  std::vector<fs::path> trees;
};

Result<Present> present(const fs::path& top, const std::vector<GitSettingsFileSnapshot>& settings,
                        const route_facts::WorkspaceGit& layout) {
  Present now;
  now.files = settings;
  now.trees = layout.nested_trees;
  // What the user's Git runs from the working copy besides its Git folders' own hooks.
  const auto programs = route_facts::git_programs_in(top, layout);
  if (programs.blocked) return fail(std::string(kUnchecked) + *programs.blocked);
  for (const auto& program : programs.inside) {
    const auto kind = kind_text(program.kind);
    now.programs.push_back({json::sanitize_utf8(program.path.native()), std::string(kind),
                            git_program_fingerprint(program.path, kind)});
  }
  for (const auto& folder : layout.read_only) {
    std::error_code error;
    // A Git folder, not a `.git` pointer file, a settings file or a submodule's place.
    if (!fs::is_regular_file(folder / "HEAD", error)) continue;
    if (now.folders.size() >= kMaxRecordedFolders) {
      return fail("작업공간의 Git 폴더가 " + std::to_string(kMaxRecordedFolders) +
                  "개를 넘어 Git 설정을 모두 기록할 수 없어 Git을 실행하지 않았습니다.");
    }
    now.folders.push_back({folder.string(), identity_of(folder), hooks_fingerprint(folder)});
    for (const char* name : {"config", "config.worktree"}) {
      const auto path = (folder / name).string();
      if (std::ranges::find(now.files, path, &GitSettingsFileSnapshot::path) != now.files.end()) continue;
      now.files.push_back({path, settings_fingerprint(folder / name)});
    }
  }
  if (now.files.size() > kMaxRecordedFiles) {
    return fail("작업공간의 Git 설정 파일이 " + std::to_string(kMaxRecordedFiles) +
                "개를 넘어 모두 기록할 수 없어 Git을 실행하지 않았습니다.");
  }
  return now;
}

// What changed since the records, in the message the baseline fails with; absent when nothing did.
// A Git folder comes first: a moved one also leaves its settings files missing where they were.
std::optional<std::string> change_since(const std::vector<FoundRecord>& records, const fs::path& here,
                                        const std::string& root, const Present& now,
                                        const std::vector<GitSettingsFileSnapshot>& settings) {
  const auto read_here = [&](const std::string& path) {
    return inside(fs::path(path), here) ||
           std::ranges::find(settings, path, &GitSettingsFileSnapshot::path) != settings.end();
  };
  for (const auto& [file, record] : records) {
    for (const auto& recorded : record.git_folders) {
      const auto current = std::ranges::find(now.folders, recorded.path, &GitFolderRecord::path);
      // One that is gone is named by its settings files, which are gone with it.
      if (current == now.folders.end()) continue;
      if (!same_git_folder(recorded.identity, current->identity)) {
        return std::string(kUnreviewed) + shown(recorded.path) + " (다른 Git 폴더로 바뀜)";
      }
      if (current->hooks != recorded.hooks) return std::string(kUnreviewed) + shown(recorded.path) + " (hooks 변경)";
    }
  }
  for (const auto& folder : now.folders) {
    bool listed = false;
    bool expected = false;
    bool moved = false;
    for (const auto& [file, record] : records) {
      for (const auto& recorded : record.git_folders) {
        listed = listed || recorded.path == folder.path;
        moved = moved || same_git_folder(recorded.identity, folder.identity);
      }
      expected = expected || record.root == root || inside(fs::path(folder.path), fs::path(record.root));
    }
    if (listed || !expected) continue;
    return std::string(kUnreviewed) + shown(folder.path) + (moved ? " (옮겨진 Git 폴더)" : " (새 Git 폴더)");
  }
  for (const auto& [file, record] : records) {
    for (const auto& recorded : record.files) {
      if (read_here(recorded.path) && settings_fingerprint(recorded.path) != recorded.fingerprint) {
        return std::string(kUnreviewed) + shown(recorded.path);
      }
    }
  }
  // A hooks folder or a program a run could have written from here.
  for (const auto& [file, record] : records) {
    for (const auto& recorded : record.programs.value_or(std::vector<GitProgramRecord>())) {
      if (!inside(fs::path(recorded.path), here)) continue;
      if (git_program_fingerprint(recorded.path, recorded.kind) == recorded.fingerprint) continue;
      return std::string(kUnreviewed) + shown(recorded.path) +
             (recorded.kind == "hooks" ? " (hooks 변경)" : " (Git이 실행하는 프로그램 변경)");
    }
  }
  return std::nullopt;
}

// A record always holds its own working copy's settings and Git folder: one without any was emptied;
// one without the ones its working copy now has was emptied, or the working copy changed, which
// is told first.
std::optional<std::string> emptied(const std::vector<FoundRecord>& records, bool structure_only) {
  for (const auto& [file, record] : records) {
    if (record.files.empty() || record.git_folders.empty()) return damaged(file);
    if (structure_only) continue;
    const auto entry = workspace_identity::find_git_entry(fs::path(record.root));
    if (!entry || entry->top != fs::path(record.root)) continue;
    const auto config = (entry->common_dir / "config").string();
    const bool has_config = std::ranges::find(record.files, config, &GitSettingsFileSnapshot::path) != record.files.end();
    const bool has_folder =
        std::ranges::find(record.git_folders, entry->git_dir.string(), &GitFolderRecord::path) != record.git_folders.end();
    if (!has_config || !has_folder) return damaged(file);
  }
  return std::nullopt;
}

Status write_record(const fs::path& folder, const SettingsRecord& record) {
  KELDANE_TRY_STATUS(validate(record));
  if (auto made = platform::ensure_private_dir(folder.string()); !made) {
    return fail(platform::failure_text("Git 설정 기록 폴더를 만들지 못했습니다.", made.error()));
  }
  const auto path = settings_record_path(folder, record.root);
  auto replaced = platform::replace_atomically(path.string(), json::to_pretty(record));
  if (replaced) return {};
  return fail(platform::failure_text(platform::replace_failure_text(
      replaced.error(), {.temporary = "Git 설정 임시 기록을 만들지 못했습니다.",
                         .contents = "Git 설정 기록을 안전하게 남기지 못했습니다.",
                         .rename = "Git 설정 기록을 원자적으로 교체하지 못했습니다."}),
                                        replaced.error()));
}

// Adds to `root`'s record what it does not hold yet; a recorded fingerprint is never replaced.
Status record_present(const fs::path& folder, const std::string& root, const std::vector<FoundRecord>& records,
                      const Present& now) {
  SettingsRecord record{2, root, {}, {}, std::vector<GitProgramRecord>()};
  const auto own = std::ranges::find(records, root, [](const FoundRecord& found) { return found.record.root; });
  if (own != records.end()) record = own->record;
  const auto before = record;
  if (!record.programs) record.programs.emplace();
  for (const auto& program : now.programs) {
    if (std::ranges::find(*record.programs, program.path, &GitProgramRecord::path) == record.programs->end()) {
      record.programs->push_back(program);
    }
  }
  // A folder kept without its birth time takes it once it is found the same by device and inode.
  for (auto& recorded : record.git_folders) {
    const auto current = std::ranges::find(now.folders, recorded.path, &GitFolderRecord::path);
    if (current != now.folders.end() && recorded.identity != current->identity &&
        recorded.identity == device_and_inode(recorded.identity) && same_git_folder(recorded.identity, current->identity)) {
      recorded.identity = current->identity;
    }
  }
  for (const auto& file : now.files) {
    if (std::ranges::find(record.files, file.path, &GitSettingsFileSnapshot::path) == record.files.end()) {
      record.files.push_back(file);
    }
  }
  for (const auto& git_folder : now.folders) {
    if (std::ranges::find(record.git_folders, git_folder.path, &GitFolderRecord::path) == record.git_folders.end()) {
      record.git_folders.push_back(git_folder);
    }
  }
  if (own != records.end() && record == before) return {};
  return write_record(folder, record);
}

// The working copy's own settings files as a baseline reads them; none where it is no working copy.
std::vector<GitSettingsFileSnapshot> own_settings(const fs::path& top) {
  std::vector<GitSettingsFileSnapshot> settings;
  const auto entry = workspace_identity::find_git_entry(top);
  if (!entry || entry->top != top) return settings;
  auto files = route_facts::git_settings_files(top);
  if (!files) return settings;
  for (const auto& file : *files) settings.push_back({json::sanitize_utf8(file.native()), settings_fingerprint(file)});
  return settings;
}

}  // namespace

fs::path settings_records_dir() { return platform::app_data_dir() / "git-settings"; }

fs::path settings_record_path(const fs::path& folder, const std::string& root) { return folder / record_name(root); }

std::optional<std::string> git_folder_identity(const fs::path& folder) {
  // Device and inode as stat gives them, so that a record kept before reads the same.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  auto identity = std::to_string(static_cast<std::uint64_t>(info.st_dev)) + ":" +
                  std::to_string(static_cast<std::uint64_t>(info.st_ino));
  struct statx born {};
  if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_BTIME, &born) == 0 && (born.stx_mask & STATX_BTIME) &&
      born.stx_ino == info.st_ino) {
    identity += ":" + std::to_string(static_cast<std::int64_t>(born.stx_btime.tv_sec)) + "." +
                std::to_string(static_cast<std::uint32_t>(born.stx_btime.tv_nsec));
  }
  return identity;
}

bool same_git_folder(std::string_view recorded, std::string_view now) {
  const auto recorded_place = device_and_inode(recorded);
  const auto now_place = device_and_inode(now);
  if (recorded_place.size() == recorded.size() || now_place.size() == now.size()) return recorded_place == now_place;
  return recorded == now;
}

std::string git_program_fingerprint(const fs::path& path, std::string_view kind) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) return "absent";
  if (kind == "hooks") {
    // A link on the way to a hooks folder changes with where it leads, whatever lies there.
    std::error_code error;
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return "link:" + fs::read_symlink(path, error).string() + "\n" + hooks_folder_fingerprint(path);
    }
    return hooks_folder_fingerprint(path);
  }
  const auto print = settings_fingerprint(path);
  if (print == "absent" || print == "unreadable") return print;
  // Whether Git can run it is its mode.
  const auto mode = ::stat(path.c_str(), &info) == 0 ? std::to_string(info.st_mode & 07777) : std::string("?");
  return "program:" + platform::sha256_hex(mode + "\n" + print);
}

std::string hooks_fingerprint(const fs::path& git_folder) { return hooks_folder_fingerprint(git_folder / "hooks"); }

std::string hooks_folder_fingerprint(const fs::path& hooks) {
  struct stat info {};
  if (::stat(hooks.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? "absent" : "unreadable";
  if (!S_ISDIR(info.st_mode)) return "non-folder";
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(hooks, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) return "unreadable";
  std::ranges::sort(names);
  platform::Sha256Hasher hasher;
  hasher.update(std::to_string(names.size()) + "\n");
  if (names.size() > kMaxHookEntries) names.resize(kMaxHookEntries);
  for (const auto& name : names) {
    const auto path = hooks / name;
    std::string line = name + '\0';
    if (::lstat(path.c_str(), &info) != 0) {
      line += "unreadable";
    } else if (S_ISLNK(info.st_mode)) {
      std::error_code link_error;
      line += "link:" + fs::read_symlink(path, link_error).string();
    } else if (S_ISREG(info.st_mode)) {
      // Whether Git runs it is its mode; what it runs is its content.
      line += "file:" + std::to_string(info.st_mode & 07777) + ":";
      auto content = platform::read_file_capped(path.string(), kMaxHookBytes, platform::FollowSymlinks::No);
      line += content ? platform::sha256_hex(*content)
                      : "size:" + std::to_string(static_cast<std::uint64_t>(info.st_size)) + ":" +
                            std::to_string(static_cast<std::int64_t>(info.st_mtim.tv_sec)) + "." +
                            std::to_string(static_cast<std::int64_t>(info.st_mtim.tv_nsec));
    } else {
      line += "other:" + std::to_string(info.st_mode);
    }
    hasher.update(line + '\n');
  }
  return hasher.finish_hex();
}

Status check_settings_record(const std::string& root, const std::vector<GitSettingsFileSnapshot>& settings,
                             const route_facts::WorkspaceGit& layout) {
  const auto folder = settings_records_dir();
  if (!plain_absolute(root)) return fail(std::string(kUnchecked) + "Git 설정 기록 구조가 올바르지 않습니다.");
  auto now = present(fs::path(root), settings, layout);
  if (!now) return fail(std::move(now).error());
  const fs::path here(root);
  const auto records = KELDANE_TRY(records_about(folder, here, names_of(here, now->trees)));
  if (auto damage = emptied(records, true)) return fail(std::move(*damage));
  if (auto changed = change_since(records, here, root, *now, settings)) return fail(std::move(*changed));
  if (auto damage = emptied(records, false)) return fail(std::move(*damage));
  if (auto kept = record_present(folder, root, records, *now); !kept) {
    return fail("Git 설정 기록을 남기지 못해 Git을 실행하지 않았습니다: " + kept.error());
  }
  return {};
}

Status accept_settings(const fs::path& folder, const std::string& root) {
  if (!plain_absolute(root)) return fail("Git 설정 기록 구조가 올바르지 않습니다.");
  const fs::path top(root);
  std::error_code error;
  // What the user has looked at, as it now is: the records around it take it so.
  Present now;
  if (fs::is_directory(top, error)) {
    // Past the record's bounds nothing is taken, and the next baseline says why.
    if (auto present_now = present(top, own_settings(top), route_facts::workspace_git(top))) {
      now = std::move(*present_now);
    }
  }
  std::set<std::string> ours = {record_name(root)};
  for (const auto& tree : now.trees) ours.insert(record_name(tree.string()));
  auto names = platform::folder_names(folder.string());
  if (!names) {
    if (names.error().kind == platform::FileErrorKind::NotFound) return {};
    return fail(platform::failure_text("Git 설정 기록 폴더를 읽지 못했습니다.", names.error()));
  }
  for (const auto& name : *names) {
    if (!is_record_name(name)) continue;
    const auto file = folder / name;
    auto record = read_record(file);
    // A link in a record's place is refused, not removed: it is not the app's to take away.
    if (!record) {
      if (const auto info = platform::status_of(file.string());
          !info && info.error().kind == platform::FileErrorKind::SymlinkRefused) {
        return fail(std::move(record).error());
      }
    }
    const bool remove = record ? inside(fs::path(record->root), top) : ours.contains(name);
    if (remove) {
      if (auto removed = platform::remove_file(file.string()); !removed) {
        return fail(platform::failure_text("Git 설정 기록을 지우지 못했습니다.", removed.error()));
      }
      continue;
    }
    if (!record || !inside(top, fs::path(record->root))) continue;
    // A working copy around this one keeps what lies outside it, and takes what lies inside as it
    // now is.
    const auto before = *record;
    std::erase_if(record->files,
                  [&](const GitSettingsFileSnapshot& recorded) { return inside(fs::path(recorded.path), top); });
    std::erase_if(record->git_folders,
                  [&](const GitFolderRecord& recorded) { return inside(fs::path(recorded.path), top); });
    if (record->programs) {
      std::erase_if(*record->programs,
                    [&](const GitProgramRecord& recorded) { return inside(fs::path(recorded.path), top); });
    }
    for (const auto& program : now.programs) {
      if (!inside(fs::path(program.path), top)) continue;
      if (!record->programs) record->programs.emplace();
      record->programs->push_back(program);
    }
    for (const auto& file : now.files) {
      if (inside(fs::path(file.path), top)) record->files.push_back(file);
    }
    for (const auto& git_folder : now.folders) {
      if (inside(fs::path(git_folder.path), top)) record->git_folders.push_back(git_folder);
    }
    if (*record != before) KELDANE_TRY_STATUS(write_record(folder, *record));
  }
  return {};
}

}  // namespace keldane::night_coordinator::workspace_evidence
