#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <set>
#include <utility>

#include "model/json/json.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "night_coordinator/workspace_evidence/settings_record.hpp"
#include "platform/sha256.hpp"
#include "route_facts/workspace_git.hpp"
#include "support/file_bytes.hpp"
#include "support/git.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

// A baseline walks its working copy's Git layout once: the settings record is checked against that
// walk, and everything after it (the nested listing, the Git entries, what Git's box may read) goes
// on with the same layout and the rest of the same bound.
namespace keldane::night_coordinator::workspace_evidence {
namespace {

namespace fs = std::filesystem;
using test_support::git_ok;
using test_support::make_one_commit_repo;
using test_support::write_text;

constexpr std::string_view kUnreviewed = test_support::kUnreviewedGitSettings;

platform::WallTime now() { return std::chrono::system_clock::now(); }

// A test folder whose data home holds the settings records.
struct Fixture {
  Fixture() : at(fs::canonical(dir.path())) { ::setenv("XDG_DATA_HOME", (at / "data").c_str(), 1); }

  keldane::testing::TempDir dir;
  fs::path at;
};

// The real walk under another bound.
struct Bounded : WorkingCopyWalk {
  explicit Bounded(route_facts::GitWalkBound given) : given(given) {}
  route_facts::GitWalkBound bound() override { return given; }
  route_facts::GitWalkBound given;
};

// The least count of folders within which the walk of `w`'s Git layout ends without meeting its bound.
std::size_t folders_one_walk_needs(const fs::path& w) {
  std::size_t low = 1;
  std::size_t high = 10'000;
  while (low < high) {
    const auto mid = low + (high - low) / 2;
    if (route_facts::workspace_git(w, route_facts::GitWalkBound{.folders = mid}).blocked) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// A working copy whose walk takes a bit more than half of the bound is observed whole: the layout and
// the nested listing share the bound, and nothing else draws on it. Below what one walk needs, the
// baseline names the bound.
TEST(ObservationWalkTest, AWorkingCopyThatNeedsMoreThanHalfTheBoundIsObservedWhole) {
  Fixture f;
  const auto w = make_one_commit_repo(f.at / "w");
  for (int n = 0; n < 60; ++n) write_text(w / ("d" + std::to_string(n)) / "f.txt", "f\n");
  git_ok(w, {"add", "."});
  git_ok(w, {"-c", "user.name=User", "-c", "user.email=user@example.invalid", "commit", "-q", "-m", "folders"});
  make_one_commit_repo(w / "lib/sub");
  const auto needed = folders_one_walk_needs(w);
  ASSERT_GE(needed, 60u);

  {
    Bounded walk({.folders = needed + needed / 2});
    const ScopedWorkingCopyWalk scoped(walk);
    const auto baseline = capture(w.string(), now());
    EXPECT_TRUE(baseline.status_observed) << json::to_pretty(baseline);
    EXPECT_EQ(baseline.warning, std::nullopt) << "bound " << walk.given.folders << ", one walk " << needed;
    EXPECT_EQ(baseline.nested_files,
              (std::vector<WorkspaceFileSnapshot>{{"lib/sub/a.txt", "nested", platform::sha256_hex("a\n")}}))
        << json::to_pretty(baseline);
  }
  {
    Bounded walk({.folders = needed - 1});
    const ScopedWorkingCopyWalk scoped(walk);
    const auto baseline = capture(w.string(), now());
    EXPECT_NE(baseline.warning.value_or("").find("폴더 " + std::to_string(needed - 1) + "개"), std::string::npos)
        << json::to_pretty(baseline);
  }
}

// Records what Git's box could read.
struct RecordingGit : GitRunner {
  Result<std::vector<Result<std::string>>> run(std::span<const fs::path> reads, const fs::path& dir,
                                               std::span<const std::vector<std::string>> commands) override {
    this->reads.assign(reads.begin(), reads.end());
    return GitRunner::run(reads, dir, commands);
  }
  std::vector<fs::path> reads;
};

// Changes the working copy once, right after the walk the settings record is checked against.
struct ChangedAfterTheWalk : WorkingCopyWalk {
  explicit ChangedAfterTheWalk(std::function<void()> change) : change(std::move(change)) {}
  route_facts::WorkspaceGit git_layout(const fs::path& root, route_facts::WalkBudget& budget) override {
    auto layout = WorkingCopyWalk::git_layout(root, budget);
    if (change) std::exchange(change, nullptr)();
    return layout;
  }
  std::function<void()> change;
};

// A Git folder that appears after the walk has had no check of its settings: the baseline neither
// names it among its Git entries nor lets Git's box read it, and the next baseline names it as new.
TEST(ObservationWalkTest, WhatABaselineHoldsIsWhatItsSettingsCheckSaw) {
  struct Case {
    const char* name;
    std::vector<std::string> init;  // run in the test folder; "@" stands for the working copy
    const char* git_folder;         // the new Git folder, relative to the test folder
  };
  const Case cases[] = {
      {"a repository made inside", {"init", "-q", "@/late"}, "w/late/.git"},
      {"a repository inside with its Git folder outside", {"init", "-q", "--separate-git-dir=late.git", "@/late"},
       "late.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto w = make_one_commit_repo(f.at / "w");
    make_one_commit_repo(w / "lib/sub");
    std::vector<std::string> init;
    for (const auto& arg : c.init) init.push_back(arg.starts_with("@") ? w.string() + arg.substr(1) : arg);
    ChangedAfterTheWalk walk([&] { git_ok(f.at, init); });
    const ScopedWorkingCopyWalk scoped_walk(walk);
    RecordingGit git;
    const ScopedGitRunner scoped_git(git);

    const auto baseline = capture(w.string(), now());
    ASSERT_TRUE(baseline.status_observed) << json::to_pretty(baseline);
    ASSERT_TRUE(fs::exists(f.at / c.git_folder)) << "made after the walk";
    const auto record_file = settings_record_path(settings_records_dir(), w.string());
    const auto record = json::read_text<SettingsRecord>(test_support::read_bytes(record_file));
    ASSERT_TRUE(record) << record.error();
    std::set<fs::path> checked;
    for (const auto& folder : record->git_folders) checked.insert(folder.path);
    EXPECT_FALSE(checked.contains(f.at / c.git_folder));

    for (const auto& entry : baseline.git_entries) {
      if (!entry.folder) continue;
      EXPECT_TRUE(checked.contains(fs::path(entry.folder->git_dir)))
          << entry.path << " names a Git folder no check saw: " << entry.folder->git_dir;
    }
    for (const auto& read : git.reads) {
      EXPECT_TRUE(read == w || checked.contains(read)) << "Git's box reads what no check saw: " << read;
    }

    // The next baseline walks again, and names the folder that its record does not hold.
    const auto next = capture(w.string(), now());
    EXPECT_FALSE(next.status_observed);
    EXPECT_EQ(next.warning.value_or(""), std::string(kUnreviewed) + (f.at / c.git_folder).string() + " (새 Git 폴더)");
  }
}

}  // namespace
}  // namespace keldane::night_coordinator::workspace_evidence
