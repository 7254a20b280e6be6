#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/codec.hpp"
#include "model/json/fields.hpp"

// What Git showed of one workspace at one moment, kept in the plan ledger before and after a
// night item.
namespace keldane::night_coordinator::workspace_evidence {

// A changed or untracked path of the working copy.
struct WorkspaceFileSnapshot {
  std::string path;         // relative to the repository root
  std::string status;       // porcelain v2 XY, or "??" for an untracked file
  // SHA-256 hex, "oversize:<size>:<mtime ns>:<ctime ns>:<device>:<inode>" (stored before: only size and
  // mtime), "non-file:<size>", "absent", "unreadable", "behind-link" (a folder on the way is a link),
  // for an ignored file "seen:<device>:<inode>:<size>:<mtime ns>:<ctime ns>" and for an ignored folder
  // kept as one path "folder:<files or ?>:<newest ctime ns>:<digest of all below it>" (stored before:
  // without the digest)
  std::string fingerprint;

  bool operator==(const WorkspaceFileSnapshot&) const = default;
};

// A path that the commits between the baseline's HEAD and this HEAD touched.
struct CommittedFileSnapshot {
  std::string path;
  std::string status;  // the name-status letter
  std::string change;  // "added", "deleted", "modified" or "renamed"

  bool operator==(const CommittedFileSnapshot&) const = default;
};

// A configuration file Git reads in the working copy's own Git folder, and what it held.
struct GitSettingsFileSnapshot {
  std::string path;         // absolute
  std::string fingerprint;  // SHA-256 hex of the content, "absent", "non-file:<size>" or "oversize:<size>:<mtime ns>"

  bool operator==(const GitSettingsFileSnapshot&) const = default;
};

// The working copy's own Git folder as the app found it without running Git. Git runs after a night
// run only while this is unchanged, so it never reads settings the run could have written.
struct GitFolderSnapshot {
  std::string entry;  // "folder" for a `.git` folder, "file" for a `.git` file naming another
  std::optional<std::string> pointer;  // the `.git` file's line
  std::string git_dir;
  std::string common_dir;
  std::vector<GitSettingsFileSnapshot> settings;  // config, config.worktree and what they include

  bool operator==(const GitFolderSnapshot&) const = default;
};

// One Git entry of the working copy (".git" at its top, or "sub/.git" of a repository inside it)
// as the app found it without running Git, so that a run that removed or rewrote it is named.
struct GitEntrySnapshot {
  std::string path;   // relative to the repository root, ending in ".git"
  std::string entry;  // "folder", "file", "link", "absent" or "unreadable"
  std::optional<GitFolderSnapshot> folder;  // what a folder or file entry leads to
  std::optional<std::string> identity;      // "<device>:<inode>" of that Git folder: a copy put in its place differs

  bool operator==(const GitEntrySnapshot&) const = default;
};

struct WorkspaceSnapshot {
  std::string captured_at;  // RFC 3339 in UTC ending in "Z"
  std::string workspace;
  std::optional<std::string> repository_root;
  std::optional<std::string> head;
  std::optional<std::string> branch;
  std::vector<WorkspaceFileSnapshot> files;
  bool status_observed = false;
  std::optional<std::string> committed_from_head;
  std::vector<CommittedFileSnapshot> committed_files;
  // Paths of the baseline's `files` that Git no longer lists and that no longer exist: what the
  // run deleted, not what it restored. Only a snapshot taken after a baseline has them.
  std::vector<std::string> absent_paths;
  std::optional<std::string> warning;
  // Absent in snapshots stored before the app checked its Git folder: Git is not run after them.
  std::optional<GitFolderSnapshot> git_folder;
  // Ignored files and wholly ignored folders (ending in "/"), so that the run's deletions are named.
  std::vector<std::string> ignored_paths;
  // The working files of repositories inside the working copy, read by the app, not by Git; their
  // status is "nested".
  std::vector<WorkspaceFileSnapshot> nested_files;
  // Only after a run: the baseline's `files` that Git no longer lists, or, when Git could not
  // answer, all of them and its `nested_files`, as the app's own walk found them. The status is
  // the baseline's; the fingerprint is today's ("unchecked" past the walk's hashing bound). Also its
  // ignored paths that now lie behind a link (status "!!", fingerprint "behind-link").
  std::vector<WorkspaceFileSnapshot> rechecked_files;
  // The top's Git entry and those of the repositories inside the working copy; after a run, every
  // entry the baseline had, looked at again.
  std::vector<GitEntrySnapshot> git_entries;
  // The `ignored_paths` with a print each (status "!!"), before and after a run, so that a run's
  // ignored files changed or added are named as well as those removed. Empty in older snapshots.
  std::vector<WorkspaceFileSnapshot> ignored_files;
  // The first ignored path or folder that was not looked at whole (a walk past its bound, more paths
  // than are kept, a folder that could not be opened): a change there is not known.
  std::optional<std::string> ignored_unseen;

  bool operator==(const WorkspaceSnapshot&) const = default;
};

namespace detail {
// The plain record form; the snapshot's own form adds the defaults of older stored snapshots.
struct WorkspaceSnapshotFields : WorkspaceSnapshot {};
// The refusal with the field it met added, as `files[2].path`, when its position is inside `node`.
json::ReadError naming_field(const json::Node& node, json::ReadError error);
}  // namespace detail

}  // namespace keldane::night_coordinator::workspace_evidence

namespace keldane {

template <>
struct json::Fields<night_coordinator::workspace_evidence::WorkspaceFileSnapshot> {
  using R = night_coordinator::workspace_evidence::WorkspaceFileSnapshot;
  static constexpr std::string_view name = "WorkspaceFileSnapshot";
  static constexpr auto list = json::fields(json::field("path", &R::path), json::field("status", &R::status),
                                            json::field("fingerprint", &R::fingerprint));
};

template <>
struct json::Fields<night_coordinator::workspace_evidence::CommittedFileSnapshot> {
  using R = night_coordinator::workspace_evidence::CommittedFileSnapshot;
  static constexpr std::string_view name = "CommittedFileSnapshot";
  static constexpr auto list = json::fields(json::field("path", &R::path), json::field("status", &R::status),
                                            json::field("change", &R::change));
};

template <>
struct json::Fields<night_coordinator::workspace_evidence::GitSettingsFileSnapshot> {
  using R = night_coordinator::workspace_evidence::GitSettingsFileSnapshot;
  static constexpr std::string_view name = "GitSettingsFileSnapshot";
  static constexpr auto list = json::fields(json::field("path", &R::path), json::field("fingerprint", &R::fingerprint));
};

template <>
struct json::Fields<night_coordinator::workspace_evidence::GitFolderSnapshot> {
  using R = night_coordinator::workspace_evidence::GitFolderSnapshot;
  static constexpr std::string_view name = "GitFolderSnapshot";
  static constexpr auto list =
      json::fields(json::field("entry", &R::entry), json::field("pointer", &R::pointer),
                   json::field("git_dir", &R::git_dir), json::field("common_dir", &R::common_dir),
                   json::field("settings", &R::settings));
};

template <>
struct json::Fields<night_coordinator::workspace_evidence::GitEntrySnapshot> {
  using R = night_coordinator::workspace_evidence::GitEntrySnapshot;
  static constexpr std::string_view name = "GitEntrySnapshot";
  static constexpr auto list = json::fields(json::field("path", &R::path), json::field("entry", &R::entry),
                                            json::field("folder", &R::folder), json::field("identity", &R::identity));
};

template <>
struct json::Fields<night_coordinator::workspace_evidence::detail::WorkspaceSnapshotFields> {
  using R = night_coordinator::workspace_evidence::WorkspaceSnapshot;
  static constexpr std::string_view name = "WorkspaceSnapshot";
  static constexpr auto list = json::fields(
      json::field("captured_at", &R::captured_at), json::field("workspace", &R::workspace),
      json::field("repository_root", &R::repository_root), json::field("head", &R::head),
      json::field("branch", &R::branch), json::field("files", &R::files),
      json::field("status_observed", &R::status_observed), json::field("committed_from_head", &R::committed_from_head),
      json::field("committed_files", &R::committed_files), json::field("absent_paths", &R::absent_paths),
      json::field("warning", &R::warning), json::field("git_folder", &R::git_folder),
      json::field("ignored_paths", &R::ignored_paths), json::field("nested_files", &R::nested_files),
      json::field("rechecked_files", &R::rechecked_files), json::field("git_entries", &R::git_entries),
      json::field("ignored_files", &R::ignored_files), json::field("ignored_unseen", &R::ignored_unseen));
};

// A stored snapshot may lack `status_observed` (read as false), `committed_files`, `absent_paths`,
// `ignored_paths`, `nested_files`, `rechecked_files`, `git_entries` and `ignored_files` (read as empty),
// `git_folder` and `ignored_unseen`; everything else is the plain record form. The value form leaves
// out the later fields while they are empty, so a snapshot without them keeps the fingerprint it had. A refusal names the
// field it met, which the generic reader does not.
template <>
struct json::Codec<night_coordinator::workspace_evidence::WorkspaceSnapshot> {
  using Snapshot = night_coordinator::workspace_evidence::WorkspaceSnapshot;
  using Form = night_coordinator::workspace_evidence::detail::WorkspaceSnapshotFields;

  static void write(Writer& writer, const Snapshot& snapshot) { Codec<Form>::write(writer, Form{snapshot}); }
  static SortedValue value_form(const Snapshot& snapshot) {
    auto value = Codec<Form>::value_form(Form{snapshot});
    if (!snapshot.git_folder) value.erase("git_folder");
    if (snapshot.ignored_paths.empty()) value.erase("ignored_paths");
    if (snapshot.nested_files.empty()) value.erase("nested_files");
    if (snapshot.rechecked_files.empty()) value.erase("rechecked_files");
    if (snapshot.git_entries.empty()) value.erase("git_entries");
    if (snapshot.ignored_files.empty()) value.erase("ignored_files");
    if (!snapshot.ignored_unseen) value.erase("ignored_unseen");
    return value;
  }
  static Read<Snapshot> read(const Node& node) {
    if (!node.is_object()) return Codec<Form>::read(node);
    Node filled = node;
    if (!node.find("status_observed")) {
      Node no;
      no.kind = Node::Kind::boolean;
      filled.members.push_back(Member{"status_observed", std::nullopt, no});
    }
    for (const char* list :
         {"committed_files", "absent_paths", "ignored_paths", "nested_files", "rechecked_files", "git_entries",
                             "ignored_files"}) {
      if (node.find(list)) continue;
      Node none;
      none.kind = Node::Kind::array;
      filled.members.push_back(Member{list, std::nullopt, none});
    }
    auto form = Codec<Form>::read(filled);
    using night_coordinator::workspace_evidence::detail::naming_field;
    if (!form) return refuse(naming_field(node, std::move(form).error()));
    return Snapshot(std::move(*form));
  }
};

}  // namespace keldane
