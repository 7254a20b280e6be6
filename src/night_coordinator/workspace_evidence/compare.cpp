#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "night_coordinator/workspace_evidence/evidence.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

using model::WorkspaceEvidenceState;

// A file changed within this span before the baseline may have changed after it in the same clock
// step (file times keep a tick, some file systems whole seconds).
constexpr std::int64_t kClockGrainNanos = 2'000'000'000;

std::vector<std::string_view> fields_of(std::string_view print) {
  std::vector<std::string_view> fields;
  for (auto colon = print.find(':'); colon != std::string_view::npos; colon = print.find(':')) {
    fields.push_back(print.substr(0, colon));
    print.remove_prefix(colon + 1);
  }
  fields.push_back(print);
  return fields;
}

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The print's change time (an ignored file's, or the newest of an ignored folder's) is not before the
// baseline: what stands there was written since, whatever its modification time says.
bool written_since(std::string_view print, std::int64_t baseline_time) {
  const bool folder = print.starts_with("folder:");
  if (!print.starts_with("seen:") && !folder) return false;
  const auto fields = fields_of(print);
  const auto changed = folder ? (fields.size() > 2 ? number(fields[2]) : std::nullopt) : number(fields.back());
  return !changed || *changed + kClockGrainNanos >= baseline_time;
}

// A folder's print stored before it held the digest of all below it tells nothing a newer one can
// be compared with.
bool older_folder_print(std::string_view print) {
  return print.starts_with("folder:") && std::ranges::count(print, ':') == 2;
}

std::int64_t nanos_of(const std::string& captured_at) {
  const auto instant = platform::parse_rfc3339_instant(captured_at);
  return instant ? instant->time_since_epoch().count() : 0;
}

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

// With --untracked-files=all, Git lists an untracked folder only when it is a repository of its own.
bool is_repository_entry(const WorkspaceFileSnapshot& file) { return file.status == "??" && file.path.ends_with('/'); }

// The status a change shows: a nested repository's own folder is marked as nested, not untracked.
std::optional<std::string> shown_status(const WorkspaceFileSnapshot* file) {
  if (!file) return std::nullopt;
  return is_repository_entry(*file) ? std::string("nested") : file->status;
}

std::size_t dirty_count(const WorkspaceSnapshot& snapshot) {
  const auto counted = std::ranges::count_if(snapshot.files, [](const auto& f) { return !is_repository_entry(f); });
  return static_cast<std::size_t>(counted);
}

const WorkspaceFileSnapshot* find_file(const std::vector<WorkspaceFileSnapshot>& files, const std::string& path) {
  const auto found = std::ranges::lower_bound(files, path, {}, &WorkspaceFileSnapshot::path);
  return found != files.end() && found->path == path ? &*found : nullptr;
}

// What the two snapshots tell of one workspace, looked up by path.
struct Sides {
  const WorkspaceSnapshot& baseline;
  const WorkspaceSnapshot& observed;
  bool commits_known;
  std::int64_t baseline_time = nanos_of(baseline.captured_at);

  bool same(const std::string& before, const std::string& after) const {
    return same_print(before, after, baseline_time);
  }
  // A folder on the path's way is a link now: nothing behind it was looked at.
  bool behind_link(const std::string& path) const {
    const auto* again = find_file(observed.rechecked_files, path);
    return again && again->fingerprint == kBehindLink;
  }

  bool gone(const std::string& path) const {
    if (std::ranges::binary_search(observed.absent_paths, path)) return true;
    const auto* again = find_file(observed.rechecked_files, path);
    return again && again->fingerprint == "absent";
  }
  const CommittedFileSnapshot* committed(const std::string& path) const {
    if (!commits_known) return nullptr;
    const auto found = std::ranges::find(observed.committed_files, path, &CommittedFileSnapshot::path);
    return found != observed.committed_files.end() ? &*found : nullptr;
  }
  // The content now differs from the baseline's, by the app's own look; absent when not looked at.
  std::optional<bool> differs(const WorkspaceFileSnapshot& before) const {
    const auto* again = find_file(observed.rechecked_files, before.path);
    if (!again || again->fingerprint == "unchecked") return std::nullopt;
    return !same(before.fingerprint, again->fingerprint);
  }
};

// A path the user had changed before the run and that Git no longer lists. Nothing comes back by
// itself: the path is gone, its content went into a commit, or the user's uncommitted change was
// thrown away.
std::optional<model::WorkspaceFileChange> unlisted_change(const Sides& sides, const WorkspaceFileSnapshot& before) {
  const auto status = shown_status(&before);
  if (sides.behind_link(before.path)) return model::WorkspaceFileChange{before.path, status, std::nullopt, kReplacedByLink};
  if (sides.gone(before.path)) return model::WorkspaceFileChange{before.path, status, std::nullopt, "deleted"};
  // A repository's folder still there: its files and its Git entry are compared on their own.
  if (is_repository_entry(before)) return std::nullopt;
  const auto* commit = sides.committed(before.path);
  const auto differs = sides.differs(before);
  if (commit && differs != true) {
    return model::WorkspaceFileChange{before.path, status, "commit:" + commit->status, commit->change};
  }
  // The same content, no longer listed (it became ignored, say): nothing of the user's was lost.
  if (differs == false) return std::nullopt;
  return model::WorkspaceFileChange{before.path, status, std::nullopt, "lost"};
}

// Changes Git showed, with the app's own reading of what Git does not list.
std::vector<model::WorkspaceFileChange> listed_changes(const Sides& sides) {
  const auto& baseline = sides.baseline;
  const auto& observed = sides.observed;
  std::map<std::string, std::pair<const WorkspaceFileSnapshot*, const WorkspaceFileSnapshot*>> paths;
  for (const auto& file : baseline.files) paths[file.path].first = &file;
  for (const auto& file : observed.files) paths[file.path].second = &file;

  std::vector<model::WorkspaceFileChange> changes;
  for (const auto& [path, pair] : paths) {
    const auto [before, after] = pair;
    if (before && after && before->status == after->status && sides.same(before->fingerprint, after->fingerprint)) {
      continue;
    }
    if (before && !after) {
      if (auto change = unlisted_change(sides, *before)) changes.push_back(std::move(*change));
      continue;
    }
    if (!before) {
      // A nested repository's file that Git lists now that its Git folder is gone: the same file.
      const auto* was_nested = find_file(baseline.nested_files, path);
      if (was_nested && sides.same(was_nested->fingerprint, after->fingerprint)) continue;
      if (was_nested) {
        changes.push_back({path, "nested", after->status, "modified"});
        continue;
      }
    }
    changes.push_back({path, shown_status(before), shown_status(after), working_tree_change(after->status)});
  }
  // Nested repositories' working files, as the app read them; one not listed now yet still there
  // fell outside the listing's bounds or is listed by Git now.
  std::map<std::string, std::pair<const WorkspaceFileSnapshot*, const WorkspaceFileSnapshot*>> nested;
  for (const auto& file : baseline.nested_files) nested[file.path].first = &file;
  for (const auto& file : observed.nested_files) nested[file.path].second = &file;
  for (const auto& [path, pair] : nested) {
    const auto [before, after] = pair;
    if (before && after && sides.same(before->fingerprint, after->fingerprint)) continue;
    if (before && !after && !sides.gone(path)) continue;
    if (before && after && after->fingerprint == kBehindLink) {
      changes.push_back({path, before->status, std::nullopt, kReplacedByLink});
      continue;
    }
    changes.push_back({path, before ? std::optional(before->status) : std::nullopt,
                       after ? std::optional(after->status) : std::nullopt,
                       !before ? "added" : !after ? "deleted" : "modified"});
  }
  return changes;
}

// Only the app's own look at the baseline's paths, for when Git could not answer after the run.
std::vector<model::WorkspaceFileChange> walked_changes(const Sides& sides) {
  std::vector<model::WorkspaceFileChange> changes;
  const auto walk = [&](const std::vector<WorkspaceFileSnapshot>& files) {
    for (const auto& before : files) {
      const auto status = shown_status(&before);
      if (sides.behind_link(before.path)) {
        changes.push_back({before.path, status, std::nullopt, kReplacedByLink});
      } else if (sides.gone(before.path)) {
        if (before.fingerprint != "absent") changes.push_back({before.path, status, std::nullopt, "deleted"});
      } else if (!is_repository_entry(before) && sides.differs(before) == true) {
        changes.push_back({before.path, status, std::nullopt, "modified"});
      }
    }
  };
  walk(sides.baseline.files);
  walk(sides.baseline.nested_files);
  return changes;
}

// Whether the baseline held `path` among its ignored paths, or a folder of them holding it, or (for
// a folder) anything in it.
bool had_ignored(const WorkspaceSnapshot& baseline, const std::string& path) {
  if (std::ranges::binary_search(baseline.ignored_paths, path)) return true;
  for (auto slash = path.find('/'); slash != std::string::npos && slash + 1 < path.size(); slash = path.find('/', slash + 1)) {
    if (std::ranges::binary_search(baseline.ignored_paths, path.substr(0, slash + 1))) return true;
  }
  if (!path.ends_with('/')) return false;
  const auto first = std::ranges::lower_bound(baseline.ignored_paths, path);
  return first != baseline.ignored_paths.end() && first->starts_with(path);
}

// Ignored files the run removed (it may have held the only copy of a setting or a key), or put behind
// a link, and those it added or changed: an ignored file may be a program the user's tools run. The
// baseline's own prints come first, each against what stands there now, listed again or not.
// `unsure` receives the paths whose look was cut short on either side.
void add_ignored(const Sides& sides, std::vector<model::WorkspaceFileChange>& changes,
                 std::vector<std::string>& unsure) {
  const auto& baseline = sides.baseline;
  const auto& observed = sides.observed;
  for (const auto& path : baseline.ignored_paths) {
    if (sides.behind_link(path)) {
      changes.push_back({path, "!!", std::nullopt, kReplacedByLink});
    } else if (sides.gone(path)) {
      changes.push_back({path, "!!", std::nullopt, "deleted"});
    }
  }
  // A path Git listed before or now is compared with what Git listed.
  const auto git_listed = [&](const std::string& path) {
    return find_file(baseline.files, path) || find_file(observed.files, path);
  };
  std::set<std::string> compared;
  for (const auto& before : baseline.ignored_files) {
    const auto* now = find_file(observed.ignored_files, before.path);
    if (!now) {
      now = find_file(observed.rechecked_files, before.path);
      if (now && now->status != "!!") now = nullptr;
    }
    if (!now || git_listed(before.path) || older_folder_print(before.fingerprint)) continue;
    compared.insert(before.path);
    // Gone or behind a link: named above.
    if (now->fingerprint == "absent" || now->fingerprint == kBehindLink) continue;
    if (cut_short(before.fingerprint) || cut_short(now->fingerprint)) {
      unsure.push_back(before.path);
    } else if (!sides.same(before.fingerprint, now->fingerprint)) {
      changes.push_back({before.path, "!!", "!!", "modified"});
    }
  }
  for (const auto& after : observed.ignored_files) {
    if (compared.contains(after.path) || git_listed(after.path)) continue;
    // Without a print of its own in the baseline (an older snapshot, a folder kept whole, a path
    // past the bound) a path is named when it was written since.
    if (!written_since(after.fingerprint, sides.baseline_time)) {
      if (cut_short(after.fingerprint)) unsure.push_back(after.path);
      continue;
    }
    const bool had = find_file(baseline.ignored_files, after.path) || had_ignored(baseline, after.path);
    changes.push_back({after.path, had ? std::optional<std::string>("!!") : std::nullopt, "!!", had ? "modified" : "added"});
  }
}

// The path a bound kept either look at ignored files from seeing whole, in one sentence.
std::optional<std::string> unseen_sentence(const Sides& sides, const std::vector<std::string>& unsure) {
  const auto& first = sides.observed.ignored_unseen  ? sides.observed.ignored_unseen
                      : !unsure.empty()              ? std::optional<std::string>(unsure.front())
                                                     : sides.baseline.ignored_unseen;
  if (!first) return std::nullopt;
  return "무시된 경로 `" + cut_to_bytes(*first, 200) +
         "`를 관측 상한 안에 끝까지 살펴보지 못해 그 안의 변화를 확인하지 못했습니다.";
}

void add_commits(const Sides& sides, std::vector<model::WorkspaceFileChange>& changes) {
  if (!sides.commits_known) return;
  // A path dirty before and after with the same content is not listed yet: a commit of part of
  // the user's own edit still changed it.
  std::set<std::string> listed;
  for (const auto& change : changes) listed.insert(change.path);
  for (const auto& committed : sides.observed.committed_files) {
    if (listed.contains(committed.path)) continue;
    changes.push_back({committed.path, std::nullopt, "commit:" + committed.status, committed.change});
  }
}

// Git's own files the run removed or changed, anywhere in the working copy, with their plain words.
std::vector<std::string> add_git_entries(const Sides& sides, std::vector<model::WorkspaceFileChange>& changes) {
  std::vector<std::string> sentences;
  for (auto& change : git_entry_changes(sides.baseline.git_entries, sides.observed.git_entries)) {
    // A nested repository's entry is marked as nested; the top's is the working copy's own.
    const auto mark = change.path == ".git" ? std::nullopt : std::optional<std::string>("nested");
    changes.push_back({change.path, mark, change.change == "git_removed" ? std::nullopt : mark, change.change});
    sentences.push_back(std::move(change.sentence));
  }
  return sentences;
}

// How many changes have the word, and the first of them.
std::pair<std::size_t, std::string> count_of(const std::vector<model::WorkspaceFileChange>& changes,
                                             std::string_view word) {
  std::size_t count = 0;
  std::string first;
  for (const auto& change : changes) {
    if (change.change != word) continue;
    if (count++ == 0) first = change.path;
  }
  return {count, first};
}

// The user's uncommitted work that is gone, in one sentence.
std::optional<std::string> lost_sentence(const std::vector<model::WorkspaceFileChange>& changes) {
  const auto [lost, first] = count_of(changes, "lost");
  if (lost == 0) return std::nullopt;
  return "실행 전 커밋하지 않은 변경 " + std::to_string(lost) + "개가 사라졌습니다(첫 경로: `" +
         cut_to_bytes(first, 200) + "`).";
}

// Paths whose folder the run replaced by a link, in one sentence: what is behind it is not the
// workspace's, and the app did not read it.
std::optional<std::string> link_sentence(const std::vector<model::WorkspaceFileChange>& changes) {
  const auto [linked, first] = count_of(changes, kReplacedByLink);
  if (linked == 0) return std::nullopt;
  return "실행 전 경로 " + std::to_string(linked) + "개의 폴더가 링크로 바뀌어 그 안을 읽지 않았습니다(첫 경로: `" +
         cut_to_bytes(first, 200) + "`).";
}

std::optional<std::string> joined(const std::vector<std::string>& sentences) {
  std::optional<std::string> out;
  for (const auto& sentence : sentences) out = join_warnings(out, sentence);
  return out;
}

void sort_by_path(std::vector<model::WorkspaceFileChange>& changes) {
  std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

}  // namespace

bool same_print(std::string_view before, std::string_view after, std::int64_t baseline_time) {
  if (before == after) return true;
  if (!before.starts_with("oversize:") || !after.starts_with("oversize:")) return false;
  const auto was = fields_of(before);
  const auto now = fields_of(after);
  // "oversize", size and modification time, then change time, device and inode in the newer form.
  if (was.size() < 3 || now.size() < 3 || was[1] != now[1] || was[2] != now[2]) return false;
  if (was.size() == 6 && now.size() == 6) return false;
  // One side stored before the change time was: the file is the same only if nothing wrote it since
  // the baseline, which its change time now tells.
  const auto& newer = now.size() == 6 ? now : was;
  if (newer.size() != 6) return false;
  const auto changed = number(newer[3]);
  return changed && *changed + kClockGrainNanos < baseline_time;
}

model::WorkspaceChangeEvidence compare(const WorkspaceSnapshot& baseline, const WorkspaceSnapshot& observed,
                                       bool finalized) {
  model::WorkspaceChangeEvidence evidence;
  evidence.captured_before = evidence_time(baseline.captured_at);
  evidence.observed_at = evidence_time(observed.captured_at);
  evidence.finalized = finalized;
  evidence.repository_root = observed.repository_root;
  evidence.baseline_head = baseline.head;
  evidence.observed_head = observed.head;
  // A nested repository is no change of the user's: its files are listed on their own.
  evidence.preexisting_dirty_count = dirty_count(baseline);
  evidence.observed_dirty_count = dirty_count(observed);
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
  const Sides sides{baseline, observed, heads_differ && observed.committed_from_head == baseline.head};
  if (!baseline.status_observed || !observed.status_observed) {
    evidence.state = WorkspaceEvidenceState::uncertain;
    evidence.attribution = "실행 전후 Git 상태를 모두 읽지 못해 작업공간 파일 변화를 귀속하지 않습니다.";
    std::vector<std::string> sentences;
    if (baseline.status_observed) {
      evidence.changed_files = walked_changes(sides);
      std::vector<std::string> unsure;
      add_ignored(sides, evidence.changed_files, unsure);
      sentences = add_git_entries(sides, evidence.changed_files);
      if (auto linked = link_sentence(evidence.changed_files)) sentences.push_back(std::move(*linked));
      if (auto unseen = unseen_sentence(sides, unsure)) sentences.push_back(std::move(*unseen));
      sort_by_path(evidence.changed_files);
      if (!evidence.changed_files.empty()) evidence.attribution += " 앱이 직접 확인한 기준선 경로의 변화만 표시합니다.";
    }
    evidence.warning = join_warnings(joined(sentences), standard_warning);
    return evidence;
  }
  evidence.changed_files = listed_changes(sides);
  std::vector<std::string> unsure;
  add_ignored(sides, evidence.changed_files, unsure);
  auto sentences = add_git_entries(sides, evidence.changed_files);
  add_commits(sides, evidence.changed_files);
  sort_by_path(evidence.changed_files);
  const auto unseen = unseen_sentence(sides, unsure);
  if (unseen) sentences.insert(sentences.begin(), *unseen);
  evidence.warning = join_warnings(joined(sentences), join_warnings(lost_sentence(evidence.changed_files),
                                                                    link_sentence(evidence.changed_files)),
                                   standard_warning);
  evidence.attribution = finalized ? "실행 직전 기준선 이후 관측된 최종 작업공간 변화입니다. 다른 로컬 프로세스의 동시 "
                                     "변경까지 단독 귀속하지는 않습니다."
                                   : "실행 직전 기준선과 현재 작업공간의 중간 비교입니다. 완료 근거가 아닙니다.";
  if (!finalized) {
    evidence.state = WorkspaceEvidenceState::in_progress;
  } else if (unseen) {
    // A bound reached is never "unchanged", and what was seen may not be all that changed.
    evidence.state = WorkspaceEvidenceState::uncertain;
  } else if (heads_differ || !evidence.changed_files.empty()) {
    evidence.state = WorkspaceEvidenceState::changed;
  } else {
    evidence.state = WorkspaceEvidenceState::unchanged;
  }
  return evidence;
}

}  // namespace keldane::night_coordinator::workspace_evidence
