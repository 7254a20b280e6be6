#include <algorithm>
#include <map>
#include <set>

#include "night_coordinator/workspace_evidence/evidence.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

using model::WorkspaceEvidenceState;

// Snapshot times end in "Z"; the evidence writes the application's "+00:00" form.
std::string evidence_time(const std::string& captured_at) {
  if (const auto instant = platform::parse_rfc3339_instant(captured_at)) return platform::format_rfc3339(*instant);
  return captured_at;
}

std::string working_tree_change(const std::string& after_status) {
  if (after_status.find('D') != std::string::npos) return "deleted";
  if (after_status.find('R') != std::string::npos) return "renamed";
  if (after_status == "??" || after_status.find('A') != std::string::npos) return "added";
  return "modified";
}

std::vector<model::WorkspaceFileChange> file_changes(const WorkspaceSnapshot& baseline,
                                                     const WorkspaceSnapshot& observed, bool heads_differ) {
  std::map<std::string, std::pair<const WorkspaceFileSnapshot*, const WorkspaceFileSnapshot*>> paths;
  for (const auto& file : baseline.files) paths[file.path].first = &file;
  for (const auto& file : observed.files) paths[file.path].second = &file;

  std::vector<model::WorkspaceFileChange> changes;
  for (const auto& [path, pair] : paths) {
    const auto [before, after] = pair;
    if (before && after && before->status == after->status && before->fingerprint == after->fingerprint) continue;
    model::WorkspaceFileChange change;
    change.path = path;
    if (before) change.before_status = before->status;
    if (after) change.after_status = after->status;
    // A path no longer listed had its change undone, unless the path itself is gone, whatever it
    // was before.
    const bool removed = std::ranges::find(observed.absent_paths, path) != observed.absent_paths.end();
    change.change = after ? working_tree_change(after->status) : removed ? "deleted" : "restored";
    changes.push_back(std::move(change));
  }
  const auto gone = [&](const std::string& path) {
    return std::ranges::find(observed.absent_paths, path) != observed.absent_paths.end();
  };
  // Ignored files the run removed: it may have held the only copy of a setting or a key.
  for (const auto& path : baseline.ignored_paths) {
    if (gone(path)) changes.push_back({path, "!!", std::nullopt, "deleted"});
  }
  // Nested repositories' working files, as the app read them; one not listed now yet still there
  // fell outside the listing's bounds.
  std::map<std::string, std::pair<const WorkspaceFileSnapshot*, const WorkspaceFileSnapshot*>> nested;
  for (const auto& file : baseline.nested_files) nested[file.path].first = &file;
  for (const auto& file : observed.nested_files) nested[file.path].second = &file;
  for (const auto& [path, pair] : nested) {
    const auto [before, after] = pair;
    if (before && after && before->fingerprint == after->fingerprint) continue;
    if (before && !after && !gone(path)) continue;
    changes.push_back({path, before ? std::optional(before->status) : std::nullopt,
                       after ? std::optional(after->status) : std::nullopt,
                       !before ? "added" : !after ? "deleted" : "modified"});
  }
  if (heads_differ && observed.committed_from_head == baseline.head) {
    // A path dirty before and after with the same content is not listed yet: a commit of part of
    // the user's own edit still changed it.
    std::set<std::string> listed;
    for (const auto& change : changes) listed.insert(change.path);
    for (const auto& committed : observed.committed_files) {
      if (listed.contains(committed.path)) continue;
      changes.push_back({committed.path, std::nullopt, "commit:" + committed.status, committed.change});
    }
  }
  std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return changes;
}

}  // namespace

model::WorkspaceChangeEvidence compare(const WorkspaceSnapshot& baseline, const WorkspaceSnapshot& observed,
                                       bool finalized) {
  model::WorkspaceChangeEvidence evidence;
  evidence.captured_before = evidence_time(baseline.captured_at);
  evidence.observed_at = evidence_time(observed.captured_at);
  evidence.finalized = finalized;
  evidence.repository_root = observed.repository_root;
  evidence.baseline_head = baseline.head;
  evidence.observed_head = observed.head;
  evidence.preexisting_dirty_count = baseline.files.size();
  evidence.observed_dirty_count = observed.files.size();
  const auto standard_warning =
      join_warnings(baseline.warning, observed.warning,
                    finalized ? std::nullopt : std::optional<std::string>("실행이 끝나기 전의 중간 관측입니다."));
  const bool heads_differ = baseline.head != observed.head;

  if (!baseline.repository_root || !observed.repository_root) {
    evidence.state = WorkspaceEvidenceState::unavailable;
    evidence.attribution = "Git 기준선을 만들 수 없어 작업공간 변화를 실행 결과로 연결하지 않습니다.";
    evidence.warning = standard_warning;
    return evidence;
  }
  if (*baseline.repository_root != *observed.repository_root) {
    evidence.state = WorkspaceEvidenceState::uncertain;
    evidence.attribution = "실행 전후 저장소 루트가 달라 변화를 귀속하지 않습니다.";
    evidence.warning = "작업공간 또는 worktree가 실행 중 바뀌었습니다.";
    return evidence;
  }
  // A head not read because Git was not run is not a changed head.
  evidence.head_changed = heads_differ && (observed.head || observed.status_observed);
  evidence.warning = standard_warning;
  if (!baseline.status_observed || !observed.status_observed) {
    evidence.state = WorkspaceEvidenceState::uncertain;
    evidence.attribution = "실행 전후 Git 상태를 모두 읽지 못해 작업공간 파일 변화를 귀속하지 않습니다.";
    return evidence;
  }
  evidence.changed_files = file_changes(baseline, observed, heads_differ);
  evidence.attribution = finalized ? "실행 직전 기준선 이후 관측된 최종 작업공간 변화입니다. 다른 로컬 프로세스의 동시 "
                                     "변경까지 단독 귀속하지는 않습니다."
                                   : "실행 직전 기준선과 현재 작업공간의 중간 비교입니다. 완료 근거가 아닙니다.";
  if (!finalized) {
    evidence.state = WorkspaceEvidenceState::in_progress;
  } else if (heads_differ || !evidence.changed_files.empty()) {
    evidence.state = WorkspaceEvidenceState::changed;
  } else {
    evidence.state = WorkspaceEvidenceState::unchanged;
  }
  return evidence;
}

Status validate(const WorkspaceSnapshot& snapshot) {
  const auto sized = [](const std::string& text, std::size_t low, std::size_t high) {
    return text.size() >= low && text.size() <= high;
  };
  const auto commit_id = [](const std::optional<std::string>& id) {
    return !id || ((id->size() == 40 || id->size() == 64) &&
                   std::all_of(id->begin(), id->end(), [](unsigned char c) { return std::isxdigit(c) != 0; }));
  };
  const auto path_ok = [&](const std::string& path) { return path.size() <= 4096 && is_safe_relative_path(path); };
  bool valid = sized(snapshot.workspace, 1, 4096) &&
               (!snapshot.repository_root || sized(*snapshot.repository_root, 1, 4096)) && commit_id(snapshot.head) &&
               (!snapshot.branch || snapshot.branch->size() <= 240) && snapshot.files.size() <= kMaxPaths &&
               snapshot.committed_files.size() <= kMaxPaths &&
               snapshot.absent_paths.size() <= 2 * kMaxPaths + kMaxIgnoredPaths &&
               snapshot.ignored_paths.size() <= kMaxIgnoredPaths && snapshot.nested_files.size() <= kMaxPaths &&
               (!snapshot.warning || snapshot.warning->size() <= 2000) &&
               commit_id(snapshot.committed_from_head) &&
               (!snapshot.committed_from_head || snapshot.committed_from_head != snapshot.head);
  for (const auto& file : snapshot.files) {
    valid = valid && path_ok(file.path) && sized(file.status, 1, 16) && sized(file.fingerprint, 1, 160);
  }
  for (const auto& path : snapshot.absent_paths) valid = valid && path_ok(path);
  for (const auto& path : snapshot.ignored_paths) valid = valid && path_ok(path);
  for (const auto& file : snapshot.nested_files) {
    valid = valid && path_ok(file.path) && file.status == "nested" && sized(file.fingerprint, 1, 160);
  }
  if (const auto& folder = snapshot.git_folder) {
    valid = valid && (folder->entry == "folder" || folder->entry == "file") &&
            (!folder->pointer || folder->pointer->size() <= 4096) && sized(folder->git_dir, 1, 4096) &&
            sized(folder->common_dir, 1, 4096) && folder->settings.size() <= 16;
    for (const auto& file : folder->settings) {
      valid = valid && sized(file.path, 1, 4096) && sized(file.fingerprint, 1, 160);
    }
  }
  for (const auto& file : snapshot.committed_files) {
    valid = valid && path_ok(file.path) && sized(file.status, 1, 16) &&
            (file.change == "modified" || file.change == "deleted" || file.change == "renamed" || file.change == "added");
  }
  if (!valid) return fail("작업공간 증거 기준선 구조가 올바르지 않습니다.");
  return {};
}

}  // namespace keldane::night_coordinator::workspace_evidence
