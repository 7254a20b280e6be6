#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "model/json/json.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "support/git.hpp"
#include "support/git_layouts.hpp"
#include "support/temp_dir.hpp"

namespace keldane::night_coordinator::workspace_evidence {
namespace {

using Change = model::WorkspaceFileChange;

platform::WallTime now() { return std::chrono::system_clock::now(); }

void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=User", "-c", "user.email=user@example.invalid", "-c",
                             "protocol.file.allow=always"});
  const auto ran = test_support::run_git(dir, args);
  EXPECT_TRUE(ran && ran->success()) << test_support::git_failure(args, ran);
}

// A repository with one commit of each named file, each holding its own name.
std::filesystem::path make_repo(const std::filesystem::path& at, std::vector<std::string> files = {"a.txt"}) {
  std::filesystem::create_directories(at);
  git(at, {"init", "-q", "-b", "main"});
  for (const auto& file : files) write(at / file, file + "\n");
  git(at, {"add", "."});
  git(at, {"commit", "-q", "-m", "first"});
  return std::filesystem::canonical(at);
}

// The working copy "work" with a submodule "mod" (file "m") cloned from beside it.
std::filesystem::path make_with_submodule(const std::filesystem::path& dir) {
  std::vector<std::string> failures;
  test_support::make_layout(test_support::GitLayout::ClonedSubmodule, dir / "work", dir / "side", failures);
  EXPECT_EQ(failures, std::vector<std::string>{});
  return std::filesystem::canonical(dir / "work");
}

// Every repository inside the working copy is found the way the sandbox finds it, however Git and
// .gitmodules name it or do not; after a run, the files the baseline listed are read again first.
TEST(NestedListingTest, EveryNestedRepositoryIsListedAndEveryChangeToItNamed) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& dir)> before;  // the working copy
    std::function<void(const std::filesystem::path& work)> run;
    std::vector<Change> named;  // among the changes, in this order
    std::string warning;        // a part of the after-run warning; empty: none expected
  };
  const auto plain = [](const std::filesystem::path& dir) { return make_repo(dir / "work"); };
  const std::vector<Case> cases = {
      // "git add emb": a gitlink no .gitmodules names, with the user's uncommitted line in it.
      {"a repository added as a gitlink",
       [](const std::filesystem::path& dir) {
         const auto work = make_repo(dir / "work");
         make_repo(work / "emb", {"e.txt"});
         git(work, {"add", "emb"});
         git(work, {"commit", "-q", "-m", "emb"});
         write(work / "emb/e.txt", "e.txt\nthe user's line\n");
         return work;
       },
       [](const std::filesystem::path& work) { write(work / "emb/e.txt", "overwritten\n"); },
       {{"emb/e.txt", "nested", "nested", "modified"}},
       ""},
      {"a repository inside an ignored folder",
       [](const std::filesystem::path& dir) {
         const auto work = make_repo(dir / "work");
         write(work / ".gitignore", "vendor/\n");
         git(work, {"add", ".gitignore"});
         git(work, {"commit", "-q", "-m", "ignore"});
         make_repo(work / "vendor/lib", {"k.txt", "l.txt"});
         return work;
       },
       [](const std::filesystem::path& work) {
         write(work / "vendor/lib/l.txt", "overwritten\n");
         std::filesystem::remove(work / "vendor/lib/k.txt");
       },
       {{"vendor/lib/k.txt", "nested", std::nullopt, "deleted"}, {"vendor/lib/l.txt", "nested", "nested", "modified"}},
       ""},
      // What .gitmodules says after the run names no repository: the baseline's layout holds.
      {"a submodule the run renamed in .gitmodules",
       make_with_submodule,
       [](const std::filesystem::path& work) {
         write(work / ".gitmodules", "[submodule \"mod\"]\n\tpath = elsewhere\n\turl = ../side/origin-mod\n");
         write(work / "mod/m", "overwritten\n");
       },
       {{"mod/m", "nested", "nested", "modified"}},
       ""},
      {"a submodule behind a .gitmodules past 64 KiB",
       make_with_submodule,
       [](const std::filesystem::path& work) {
         write(work / ".gitmodules", std::string(70 * 1024, '#') + "\n[submodule \"mod\"]\n\tpath = elsewhere\n");
         write(work / "mod/m", "overwritten\n");
       },
       {{"mod/m", "nested", "nested", "modified"}},
       ""},
      {"a submodule behind a .gitmodules made a link",
       make_with_submodule,
       [](const std::filesystem::path& work) {
         std::filesystem::remove(work / ".gitmodules");
         std::filesystem::create_symlink("/dev/null", work / ".gitmodules");
         write(work / "mod/m", "overwritten\n");
       },
       {{"mod/m", "nested", "nested", "modified"}},
       ""},
      // A submodule whose Git folder the run removed is still where the index puts it.
      {"a submodule without its Git folder",
       make_with_submodule,
       [](const std::filesystem::path& work) {
         std::filesystem::remove(work / "mod/.git");
         write(work / "mod/m", "overwritten\n");
       },
       {{"mod/m", "nested", "nested", "modified"}},
       ""},
      // New files named before it do not push the baseline's file out of the listing; past the
      // bound they are counted, with the first named.
      {"600 new files beside a changed one",
       [plain](const std::filesystem::path& dir) {
         const auto work = plain(dir);
         make_repo(work / "sub", {"zz.txt"});
         return work;
       },
       [](const std::filesystem::path& work) {
         for (int i = 0; i < 600; ++i) write(work / "sub" / ("a" + std::to_string(1000 + i)), "new\n");
         write(work / "sub/zz.txt", "changed\n");
       },
       {{"sub/a1000", std::nullopt, "nested", "added"}, {"sub/zz.txt", "nested", "nested", "modified"}},
       "중첩 저장소 항목 101개를 기록 경계로 제외했습니다(첫 경로: sub/a1499)."},
      // A repository moved out of the layout: what the baseline held there is read where it was.
      {"a nested repository's Git folder moved away",
       [plain](const std::filesystem::path& dir) {
         const auto work = plain(dir);
         make_repo(work / "sub", {"s.txt"});
         return work;
       },
       [](const std::filesystem::path& work) {
         std::filesystem::rename(work / "sub/.git", work / "moved.git");
         write(work / "sub/s.txt", "changed\n");
       },
       {{"sub/s.txt", "nested", "nested", "modified"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keldane::testing::TempDir dir;
    const auto work = c.before(dir.path());
    const auto baseline = capture(work.string(), now());
    ASSERT_TRUE(baseline.status_observed) << json::to_pretty(baseline);
    c.run(work);
    const auto after = capture_after(work.string(), baseline, now());
    EXPECT_TRUE(validate(after));
    const auto evidence = compare(baseline, after, true);
    auto want = c.named.begin();
    for (const auto& change : evidence.changed_files) {
      if (want != c.named.end() && change == *want) ++want;
    }
    EXPECT_EQ(want, c.named.end()) << "not named: " << (want == c.named.end() ? "" : want->path) << "\n"
                                   << json::to_pretty(evidence);
    if (!c.warning.empty()) {
      EXPECT_NE(after.warning.value_or("").find(c.warning), std::string::npos) << after.warning.value_or("");
    }
  }
}

// A run that leaves the workspace so that the next item cannot start there is named in its own
// evidence, with the reason the next start will be refused.
TEST(NestedListingTest, AWorkspaceLeftUnstartableIsNamed) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& work, const std::filesystem::path& dir)> run;
    std::vector<std::string> reasons;  // any one, after the refusal's first words; "@" stands for the working copy
  };
  const std::string unknown = " 상한에 닿아 안의 Git 저장소를 모두 확인하지 못했습니다. 하위 Git 폴더를 보호할 수 없어 실행하지 않습니다.";
  const std::string refusal = "이 작업공간에서는 다음 항목을 시작할 수 없습니다: ";
  const std::vector<Case> cases = {
      {"a normal edit", [](const auto& work, const auto&) { write(work / "a.txt", "edited\n"); }, {}},
      {"a nested .git made a link",
       [](const auto& work, const auto& dir) {
         std::filesystem::rename(work / "sub/.git", dir / "sub.git");
         std::filesystem::create_directory_symlink(dir / "sub.git", work / "sub/.git");
       },
       {"작업공간의 Git 항목이 심볼릭 링크라 보호할 수 없습니다: @/sub/.git"}},
      {"the top .git made a link",
       [](const auto& work, const auto& dir) {
         std::filesystem::rename(work / ".git", dir / "top.git");
         std::filesystem::create_directory_symlink(dir / "top.git", work / ".git");
       },
       {"작업공간의 Git 항목이 심볼릭 링크라 보호할 수 없습니다: @/.git"}},
      {"a flood of folders",
       [](const auto& work, const auto&) {
         for (int i = 0; i < 10'000; ++i) std::filesystem::create_directories(work / "flood" / std::to_string(i));
       },
       // On a slow machine the time bound is met first, and named.
       {"작업공간 확인이 폴더 10000개" + unknown, "작업공간 확인이 3초" + unknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keldane::testing::TempDir dir;
    const auto work = make_repo(dir.path() / "work");
    make_repo(work / "sub");
    const auto baseline = capture(work.string(), now());
    ASSERT_EQ(baseline.warning, std::nullopt);
    c.run(work, std::filesystem::canonical(dir.path()));
    const auto after = capture_after(work.string(), baseline, now());
    EXPECT_TRUE(validate(after));
    const auto warning = after.warning.value_or("");
    if (c.reasons.empty()) {
      EXPECT_EQ(warning.find(refusal), std::string::npos) << warning;
      continue;
    }
    bool named = false;
    for (auto reason : c.reasons) {
      if (const auto at = reason.find('@'); at != std::string::npos) reason.replace(at, 1, work.string());
      named = named || warning.starts_with(refusal + reason);
    }
    EXPECT_TRUE(named) << warning;
  }
}

}  // namespace
}  // namespace keldane::night_coordinator::workspace_evidence
