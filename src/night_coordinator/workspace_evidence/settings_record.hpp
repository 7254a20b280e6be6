#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/json/fields.hpp"
#include "night_coordinator/workspace_evidence/snapshot.hpp"
#include "route_facts/workspace_git.hpp"

// What Git settings and Git folders a working copy held when an item's baseline last found them as
// the user left them, so that a change a run made is named before any later Git runs over it,
// whichever item comes next and whether its workspace is this working copy, one inside it or one
// around it. The record stands until the user reviews a morning item of that working copy. One
// file per working copy, named by its top and replaced whole; what the folder holds is read as
// untrusted: a record that does not match its name or its working copy is damage, named, for that
// working copy alone.
namespace keldane::night_coordinator::workspace_evidence {

// A Git folder of the working copy or of a repository inside it: a copy put in its place, or one
// moved here, is another folder, and its hooks are what the user's next commit runs.
struct GitFolderRecord {
  std::string path;      // absolute, resolved
  std::string identity;  // git_folder_identity; "<device>:<inode>" in records kept before birth times
  std::string hooks;     // hooks_fingerprint of its hooks folder

  bool operator==(const GitFolderRecord&) const = default;
};

// A hooks folder other than a Git folder's own, or a file a setting names as a program, that lies in
// the working copy: what the user's next Git runs from there.
struct GitProgramRecord {
  std::string path;         // absolute, as Git reaches it
  std::string kind;         // "hooks" or "program"
  std::string fingerprint;  // git_program_fingerprint

  bool operator==(const GitProgramRecord&) const = default;
};

struct SettingsRecord {
  std::uint32_t version = 2;
  std::string root;  // the working copy's top, as its snapshots show it
  // The files its Git reads as settings and those of the repositories inside it.
  std::vector<GitSettingsFileSnapshot> files;
  std::vector<GitFolderRecord> git_folders;
  // Absent in records kept before they were: what they hold is recorded at the next baseline.
  std::optional<std::vector<GitProgramRecord>> programs;

  bool operator==(const SettingsRecord&) const = default;
};

// <data>/keldane/git-settings
std::filesystem::path settings_records_dir();

// How a settings file is fingerprinted in snapshots and records: by what Git reads, through links,
// and for a link by where it leads as well.
std::string settings_fingerprint(const std::filesystem::path& file);

// The names, kinds, modes and contents of the files of a Git folder's hooks folder, as one value.
std::string hooks_fingerprint(const std::filesystem::path& git_folder);
// The same of any hooks folder.
std::string hooks_folder_fingerprint(const std::filesystem::path& hooks);

// A hooks folder as hooks_fingerprint takes one, or a program file by its mode and by what
// settings_fingerprint reads there. An empty file where nothing was is "absent": Claude Code's
// sandbox leaves one in each guarded place that had nothing.
std::string git_program_fingerprint(const std::filesystem::path& path, std::string_view kind);

// A Git folder's identity: "<device>:<inode>:<birth time>" where the file system keeps birth
// times, else "<device>:<inode>"; absent where it cannot be looked at. A folder removed and copied
// back often gets its inode again at once, never its birth time. Its change time would not do:
// every commit of the user's changes it.
std::optional<std::string> git_folder_identity(const std::filesystem::path& folder);

// Whether two identities name one folder: with the birth time where both have it, by device and
// inode where one was kept without it.
bool same_git_folder(std::string_view recorded, std::string_view now);

// The file that holds the record of the working copy at `root`.
std::filesystem::path settings_record_path(const std::filesystem::path& folder, const std::string& root);

// At a baseline, before any Git: fails, naming the file or the Git folder, when a recorded settings
// file changed since an earlier item found it, when a Git folder is new, moved or has other hooks
// than recorded, or when a record of this working copy cannot be read or kept; otherwise records
// what is new. `settings` are the working copy's own, as read_git_settings found them, and `layout`
// its Git folders and nested trees, as route_facts::workspace_git found them for the same look.
Status check_settings_record(const std::string& root, const std::vector<GitSettingsFileSnapshot>& settings,
                             const route_facts::WorkspaceGit& layout);

// The user's step: the settings and Git folders of `root` and of everything inside it are taken as
// they now are.
Status accept_settings(const std::filesystem::path& folder, const std::string& root);

}  // namespace keldane::night_coordinator::workspace_evidence

namespace keldane {

template <>
struct json::Fields<night_coordinator::workspace_evidence::GitFolderRecord> {
  using R = night_coordinator::workspace_evidence::GitFolderRecord;
  static constexpr std::string_view name = "GitFolderRecord";
  static constexpr auto list = json::fields(json::field("path", &R::path), json::field("identity", &R::identity),
                                            json::field("hooks", &R::hooks));
};

template <>
struct json::Fields<night_coordinator::workspace_evidence::GitProgramRecord> {
  using R = night_coordinator::workspace_evidence::GitProgramRecord;
  static constexpr std::string_view name = "GitProgramRecord";
  static constexpr auto list = json::fields(json::field("path", &R::path), json::field("kind", &R::kind),
                                            json::field("fingerprint", &R::fingerprint));
};

template <>
struct json::Fields<night_coordinator::workspace_evidence::SettingsRecord> {
  using R = night_coordinator::workspace_evidence::SettingsRecord;
  static constexpr std::string_view name = "SettingsRecord";
  static constexpr auto list = json::fields(json::field("version", &R::version), json::field("root", &R::root),
                                            json::field("files", &R::files),
                                            json::field("git_folders", &R::git_folders),
                                            json::field("programs", &R::programs));
};

}  // namespace keldane
