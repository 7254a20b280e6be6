#include "route_facts/workspace_git.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "support/git_layouts.hpp"
#include "support/fixture_home.hpp"
#include "support/file_bytes.hpp"
#include "support/forked_child.hpp"
#include "support/git.hpp"

namespace keldane::route_facts {
namespace {

using test_support::FixtureHome;
using Paths = std::vector<std::filesystem::path>;

void git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  const auto ran = test_support::run_git(folder, args);
  ASSERT_TRUE(ran && ran->success()) << test_support::git_failure(args, ran);
}

// What Git takes for a repository's folder: a HEAD, objects and refs.
void git_folder(const FixtureHome& h, const std::string& folder) {
  h.write(folder + "/HEAD", "ref: refs/heads/main\n");
  h.make_dir(folder + "/objects");
  h.make_dir(folder + "/refs");
}

constexpr std::string_view kNotARepository = "작업공간의 .git이 Git 폴더로 이어지지 않아 Git 저장소가 아닙니다: ";

// Each pointer Git leaves at the top, and each it would not follow: the paths a night run may not
// write. A pointer that leads to no Git folder, or to the workspace itself or one around it, is no
// repository.
TEST(WorkspaceGitTest, FindsTheGitFoldersOfTheTopEntry) {
  struct Case {
    const char* name;
    std::function<void(const FixtureHome&)> layout;  // of "work" and what it leads to
    std::vector<const char*> paths;                  // under the home; "work/.git" is the entry
    bool repository = true;
  };
  const std::vector<Case> cases = {
      {"a .git folder", [](const FixtureHome& h) { git(h.make_dir("work"), {"init", "-q"}); }, {"work/.git"}},
      {"no .git", [](const FixtureHome& h) { h.make_dir("work"); }, {}},
      {"a linked worktree",
       [](const FixtureHome& h) {
         const auto main = h.make_dir("main");
         git(main, {"init", "-q"});
         git(main, {"commit", "-q", "--allow-empty", "-m", "first"});
         git(main, {"worktree", "add", "-q", (h / "work").string()});
       },
       {"work/.git", "main/.git/worktrees/work", "main/.git"}},
      // A submodule's pointer is relative and may end in CRLF; its folder has no commondir.
      {"a relative pointer",
       [](const FixtureHome& h) {
         git_folder(h, "main/.git/modules/work");
         h.write("work/.git", "gitdir: ../main/.git/modules/work\r\n");
       },
       {"work/.git", "main/.git/modules/work"}},
      {"a relative commondir with a line end",
       [](const FixtureHome& h) {
         git_folder(h, "common");
         h.write("own/HEAD", "ref: refs/heads/main\n");
         h.write("own/commondir", "../common\n");
         h.write("work/.git", "gitdir: " + (h / "own").string());
       },
       {"work/.git", "own", "common"}},
      {"a pointer to nothing", [](const FixtureHome& h) { h.write("work/.git", "gitdir: /nowhere\n"); }, {"work/.git"},
       false},
      {"a file that is no pointer", [](const FixtureHome& h) { h.write("work/.git", "garbage"); }, {"work/.git"}, false},
      {"a commondir to nothing",
       [](const FixtureHome& h) {
         h.write("own/HEAD", "ref: refs/heads/main\n");
         h.write("own/commondir", "../gone\n");
         h.write("work/.git", "gitdir: ../own\n");
       },
       {"work/.git", "own"}, false},
      {"a pointer to itself", [](const FixtureHome& h) { h.write("work/.git", "gitdir: .git\n"); }, {"work/.git"},
       false},
      {"a pointer to a folder that is no Git folder",
       [](const FixtureHome& h) {
         h.make_dir("empty");
         h.write("work/.git", "gitdir: ../empty\n");
       },
       {"work/.git", "empty"}, false},
      {"a pointer to the workspace",
       [](const FixtureHome& h) { h.write("work/.git", "gitdir: .\n"); }, {"work/.git", "work"}, false},
      // Laid out as a Git folder, the workspace still is no place for one: Git's files would be the run's.
      {"a pointer to the workspace laid out as a Git folder",
       [](const FixtureHome& h) {
         git_folder(h, "work");
         h.write("work/.git", "gitdir: .\n");
       },
       {"work/.git", "work"}, false},
      {"a pointer to the folder around the workspace",
       [](const FixtureHome& h) {
         git_folder(h, ".");
         h.write("work/.git", "gitdir: ..\n");
       },
       {"work/.git", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome home;
    c.layout(home);
    const auto real = std::filesystem::canonical(home.path());
    Paths expected;
    for (const char* path : c.paths) expected.push_back(*path ? real / path : real);
    const auto found = workspace_git(real / "work");
    EXPECT_EQ(found.read_only, expected);
    EXPECT_EQ(found.blocked.value_or(""), c.repository ? "" : std::string(kNotARepository) + (real / "work/.git").string());
  }
}

// Any commit name will do for a gitlink: Git does not look for the commit.
constexpr std::string_view kSha1 = "1234567890123456789012345678901234567890";

void gitlink(const std::filesystem::path& tree, const std::string& path) {
  git(tree, {"update-index", "--add", "--cacheinfo", "160000," + std::string(kSha1) + "," + path});
}

// A repository of its own with one commit, as a run or the user would make one.
void repository(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  git(folder, {"init", "-q", "-b", "main"});
  git(folder, {"-c", "user.name=User", "-c", "user.email=user@example.invalid", "commit", "-q", "--allow-empty", "-m",
               "first"});
}

// Every Git folder and pointer inside the workspace, found by the walk and through the indexes,
// the working trees of the repositories inside it, or the reason the layout cannot be held.
TEST(WorkspaceGitTest, HoldsEveryGitFolderAndPointerInside) {
  using test_support::GitLayout;
  using test_support::make_layout;
  struct Case {
    const char* name;
    GitLayout layout;
    std::function<void(const std::filesystem::path& work, const std::filesystem::path& side)> then;
    std::vector<const char*> read_only;  // under the home: "work" and "side"
    std::vector<const char*> outside_reads;
    std::vector<const char*> nested;
    std::string blocked;  // "@" stands for the home
    GitWalkBound bound{};
  };
  auto none = [](const std::filesystem::path&, const std::filesystem::path&) {};
  const std::string cwd = std::filesystem::current_path().string();
  const std::string link_reason = "작업공간의 Git 항목이 심볼릭 링크라 보호할 수 없습니다: @/";
  const std::string through_link = "작업공간의 하위 모듈 경로가 심볼릭 링크를 지나 보호할 수 없습니다: @/";
  const std::string at_bound = " 상한에 닿아 안의 Git 저장소를 모두 확인하지 못했습니다. 하위 Git 폴더를 보호할 수 없어 실행하지 않습니다.";
  const std::vector<Case> cases = {
      {"a plain repository", GitLayout::Plain, none, {"work/.git"}, {}, {}, ""},
      {"a cloned submodule", GitLayout::ClonedSubmodule, none, {"work/.git", "work/mod/.git", "work/.git/modules/mod"},
       {}, {"work/mod"}, ""},
      {"a submodule with its .git in place", GitLayout::SubmoduleInPlace, none, {"work/.git", "work/mod2/.git"}, {},
       {"work/mod2"}, ""},
      {"independent nested repositories", GitLayout::NestedRepository, none,
       {"work/.git", "work/sub/.git", "work/sub2/.git"}, {}, {"work/sub", "work/sub2"}, ""},
      {"a Git folder outside the workspace", GitLayout::OutsideGitDir, none, {"work/.git", "side/repo.git"},
       {"side/repo.git"}, {}, ""},
      // A submodule not in place yet: the run could put a ".git" there that Git would then read.
      {"a submodule not in place",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) { gitlink(work, "deep/mod"); },
       {"work/.git", "work/deep/mod/.git"}, {}, {}, ""},
      {"a submodule's own submodule not in place",
       GitLayout::ClonedSubmodule,
       [](const std::filesystem::path& work, const std::filesystem::path&) { gitlink(work / "mod", "inner"); },
       {"work/.git", "work/mod/.git", "work/.git/modules/mod", "work/mod/inner/.git"}, {}, {"work/mod"}, ""},
      // "git add emb": a gitlink that no .gitmodules names; and one whose Git folder is gone.
      {"a repository added as a gitlink",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         repository(work / "emb");
         repository(work / "gone");
         git(work, {"add", "emb", "gone"});
         std::filesystem::remove_all(work / "gone/.git");
       },
       {"work/.git", "work/emb/.git", "work/gone/.git"}, {}, {"work/emb", "work/gone"}, ""},
      {"a repository inside an ignored folder",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         test_support::write_bytes(work / ".gitignore", "vendor/\n");
         repository(work / "vendor/lib");
       },
       {"work/.git", "work/vendor/lib/.git"}, {}, {"work/vendor/lib"}, ""},
      // Only the workspace's own Git folders are opened for reading, not those a pointer inside names.
      {"a nested pointer out of the workspace",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path& side) {
         std::filesystem::create_directories(side / "sub.git/objects");
         std::filesystem::create_directories(side / "sub.git/refs");
         test_support::write_bytes(side / "sub.git/HEAD", "ref: refs/heads/main\n");
         std::filesystem::create_directories(work / "sub");
         test_support::write_bytes(work / "sub/.git", "gitdir: ../../side/sub.git\n");
       },
       {"work/.git", "work/sub/.git", "side/sub.git"}, {}, {"work/sub"}, ""},
      // A nested pointer is held to what the top's is: it leads to a Git folder, not to its own
      // working tree or one around it, nor to whatever the reading process stands in.
      {"a nested pointer to a folder that is no Git folder",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path& side) {
         std::filesystem::create_directories(side / "empty");
         std::filesystem::create_directories(work / "sub");
         test_support::write_bytes(work / "sub/.git", "gitdir: ../../side/empty\n");
       },
       {"work/.git", "work/sub/.git", "side/empty"}, {}, {"work/sub"},
       std::string(kNotARepository) + "@/work/sub/.git"},
      {"a nested pointer to the process's own folder",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         std::filesystem::create_directories(work / "sub");
         test_support::write_bytes(work / "sub/.git", "gitdir: /proc/self/cwd\n");
       },
       {"work/.git", "work/sub/.git", cwd.c_str()}, {}, {"work/sub"},
       std::string(kNotARepository) + "@/work/sub/.git"},
      {"a nested pointer to nothing",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         std::filesystem::create_directories(work / "sub");
         test_support::write_bytes(work / "sub/.git", "gitdir: ../nowhere\n");
       },
       {"work/.git", "work/sub/.git"}, {}, {"work/sub"}, std::string(kNotARepository) + "@/work/sub/.git"},
      {"a nested pointer to its own working tree laid out as a Git folder",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         std::filesystem::create_directories(work / "sub/objects");
         std::filesystem::create_directories(work / "sub/refs");
         test_support::write_bytes(work / "sub/HEAD", "ref: refs/heads/main\n");
         test_support::write_bytes(work / "sub/.git", "gitdir: .\n");
       },
       {"work/.git", "work/sub/.git", "work/sub"}, {}, {"work/sub"}, std::string(kNotARepository) + "@/work/sub/.git"},
      // The same Git folder by another way is read once, however many entries lead to it.
      {"a gitlink whose pointer leads back to the top's Git folder",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         gitlink(work, "back");
         gitlink(work, "again");
         for (const char* name : {"back", "again"}) {
           std::filesystem::create_directories(work / name);
           test_support::write_bytes(work / name / ".git", "gitdir: ../.git\n");
         }
       },
       {"work/.git", "work/again/.git", "work/back/.git"}, {}, {"work/again", "work/back"}, ""},
      {"a repository behind a folder link is not walked",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path& side) {
         std::filesystem::create_directories(side / "other/.git");
         std::filesystem::create_directory_symlink(side / "other", work / "link");
       },
       {"work/.git"}, {}, {}, ""},
      // Two gitlinks that are links to the workspace itself: each level would read the same index
      // again, one level deeper, twice.
      {"two gitlinks that are links to the workspace",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         for (const char* name : {"a", "b"}) {
           gitlink(work, name);
           std::filesystem::create_directory_symlink(".", work / name);
         }
       },
       {"work/.git"}, {}, {}, through_link + "work/a"},
      {"one gitlink a link to the workspace",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         gitlink(work, "b");
         std::filesystem::create_directory_symlink(".", work / "b");
       },
       {"work/.git"}, {}, {}, through_link + "work/b"},
      {"a gitlink a link to the folder above",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         gitlink(work, "up");
         std::filesystem::create_directory_symlink("..", work / "up");
       },
       {"work/.git"}, {}, {}, through_link + "work/up"},
      {"a link deep in a gitlink's path",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         gitlink(work, "a/b/c/d/mod");
         std::filesystem::create_directories(work / "a/b");
         std::filesystem::create_directory_symlink("../..", work / "a/b/c");
       },
       {"work/.git"}, {}, {}, through_link + "work/a/b/c"},
      {"a link in a submodule's own gitlink",
       GitLayout::ClonedSubmodule,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         gitlink(work / "mod", "loop");
         std::filesystem::create_directory_symlink("..", work / "mod/loop");
       },
       {"work/.git", "work/mod/.git", "work/.git/modules/mod"}, {}, {"work/mod"}, through_link + "work/mod/loop"},
      {"a .git link at the top", GitLayout::TopLink, none, {"work/.git"}, {}, {}, link_reason + "work/.git"},
      {"a nested .git link", GitLayout::NestedLink, none, {"work/.git", "work/sub/.git"}, {}, {"work/sub"},
       link_reason + "work/sub/.git"},
      // What it found before is held still, though nothing runs; the reason says which bound it met.
      {"the walk ends at its folder bound", GitLayout::NestedRepository, none, {"work/.git", "work/sub/.git"}, {},
       {"work/sub"}, "작업공간 확인이 폴더 2개" + at_bound, {.folders = 2}},
      {"the walk just within its folder bound", GitLayout::NestedRepository, none,
       {"work/.git", "work/sub/.git", "work/sub2/.git"}, {}, {"work/sub", "work/sub2"}, "", {.folders = 3}},
      // The top holds ".git", "f", "sub" and "sub2"; "sub" holds ".git" and "s".
      {"the walk ends at its entry bound", GitLayout::NestedRepository, none, {"work/.git", "work/sub/.git"}, {},
       {"work/sub"}, "작업공간 확인이 항목 6개" + at_bound, {.entries = 6}},
      {"the indexes draw on the same entry bound", GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         for (int i = 0; i < 10; ++i) gitlink(work, "m" + std::to_string(i));
       },
       {"work/.git", "work/m0/.git", "work/m1/.git", "work/m2/.git"}, {}, {},
       "작업공간 확인이 항목 6개" + at_bound, {.entries = 6}},

      {"an index that does not read",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         test_support::write_bytes(work / ".git/index", std::string_view("DIRC\0\0\0\2\0\0\0\1 cut short", 22));
       },
       {"work/.git"}, {}, {}, "Git 색인을 읽지 못해 하위 모듈을 확인하지 못했습니다: @/work/.git/index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome home;
    const auto real = std::filesystem::canonical(home.path());
    std::vector<std::string> failures;
    make_layout(c.layout, real / "work", real / "side", failures);
    c.then(real / "work", real / "side");
    ASSERT_EQ(failures, std::vector<std::string>{});
    auto paths = [&real](const std::vector<const char*>& names) {
      Paths out;
      for (const char* name : names) out.push_back(real / name);
      return out;
    };
    std::string blocked = c.blocked;
    if (const auto at = blocked.find('@'); at != std::string::npos) blocked.replace(at, 1, real.string());
    const auto found = workspace_git(real / "work", c.bound);
    EXPECT_EQ(found.read_only, paths(c.read_only));
    EXPECT_EQ(found.outside_reads, paths(c.outside_reads));
    EXPECT_EQ(found.nested_trees, paths(c.nested));
    EXPECT_EQ(found.blocked.value_or(""), blocked);
  }
}

// Every file Git reads as settings, with each include and includeIf target (there yet or not,
// its condition holding or not), is held with the Git folders, for the top and for a nested
// repository; where Git cannot name them, nothing runs.
TEST(WorkspaceGitTest, HoldsEverySettingsFileGitReads) {
  struct Case {
    const char* name;
    std::string config;                  // appended to the config of the repository at `where`
    const char* where;                   // "" for the top, else a nested repository
    std::vector<const char*> held;       // settings files under "work" that must be held
  };
  const std::vector<Case> cases = {
      {"an include of a tracked file", "[include]\n\tpath = ../config/project.gitconfig\n", "",
       {"config/project.gitconfig"}},
      {"an include with a trailing comment", "[include]\n\tpath = ../config/project.gitconfig ; shared settings\n", "",
       {"config/project.gitconfig"}},
      {"an include spelled in capitals", "[Include]\n\tPath = ../config/project.gitconfig\n", "",
       {"config/project.gitconfig"}},
      {"an includeIf whose condition does not hold",
       "[includeIf \"gitdir:/nowhere/\"]\n\tpath = ../config/elsewhere.gitconfig\n", "", {"config/elsewhere.gitconfig"}},
      {"an include of a file not there yet", "[include]\n\tpath = ../later.gitconfig\n", "", {"later.gitconfig"}},
      {"an include of an include", "[include]\n\tpath = ../config/project.gitconfig\n", "",
       {"config/project.gitconfig", "config/second.gitconfig"}},
      {"a nested repository's include", "[include]\n\tpath = ../shared.gitconfig\n", "sub",
       {"sub/shared.gitconfig"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome home;
    const auto work = std::filesystem::canonical(home.path()) / "work";
    repository(work);
    repository(work / "sub");
    std::filesystem::create_directories(work / "config");
    test_support::write_bytes(work / "config/project.gitconfig", "[include]\n\tpath = second.gitconfig\n");
    test_support::write_bytes(work / "config/second.gitconfig", "[user]\n\tname = User\n");
    const auto repository_folder = (*c.where ? work / c.where : work) / ".git";
    std::ofstream(repository_folder / "config", std::ios::app) << c.config;
    const auto found = workspace_git(work);
    EXPECT_EQ(found.blocked, std::nullopt);
    for (const char* file : c.held) {
      EXPECT_NE(std::ranges::find(found.read_only, work / file), found.read_only.end())
          << file << " not in " << ::testing::PrintToString(found.read_only);
    }
  }
}

// Following the entries the walk found draws on the same bound as the walk: 300 pointers into the
// top's Git folder are found within 700 entries (602), and following them all is not. Past the bound
// each is still held, as its bare entry.
TEST(WorkspaceGitTest, FollowingTheEntriesFoundDrawsOnTheBound) {
  FixtureHome home;
  const auto work = std::filesystem::canonical(home.path()) / "work";
  repository(work);
  test_support::write_bytes(work / "f", "f\n");
  Paths entries = {work / ".git"};
  for (int i = 0; i < 300; ++i) {
    const auto folder = work / ("n" + std::to_string(i));
    std::filesystem::create_directories(folder);
    test_support::write_bytes(folder / ".git", "gitdir: ../.git\n");
    entries.push_back(folder / ".git");
  }
  std::ranges::sort(entries.begin() + 1, entries.end());
  const auto bounded = workspace_git(work, {.entries = 700});
  EXPECT_EQ(bounded.blocked, "작업공간 확인이 항목 700개 상한에 닿아 안의 Git 저장소를 모두 확인하지 못했습니다. 하위 Git "
                             "폴더를 보호할 수 없어 실행하지 않습니다.");
  EXPECT_EQ(bounded.read_only, entries);
  const auto whole = workspace_git(work, {.entries = 1000});
  EXPECT_EQ(whole.blocked, std::nullopt);
  EXPECT_EQ(whole.read_only, entries);
}

// 2,000 gitfiles one in another's folder, each naming the top's Git folder: the walk stops at
// its time bound, wherever in an entry's reads it is, and says which bound it met; given the time,
// it names every entry in path order.
TEST(WorkspaceGitTest, NestedGitfilesStopAtTheTimeBound) {
  FixtureHome home;
  const auto work = std::filesystem::canonical(home.path()) / "work";
  repository(work);
  Paths entries = {work / ".git"};
  std::filesystem::path level = work;
  for (int i = 0; i < 2'000; ++i) {
    level /= "n";
    std::filesystem::create_directories(level);
    test_support::write_bytes(level / ".git", "gitdir: " + (work / ".git").string() + "\n");
    entries.push_back(level / ".git");
  }
  WalkBudget budget({.time = std::chrono::milliseconds(100)});
  const auto bounded = workspace_git(work, budget);
  EXPECT_EQ(budget.met(), WalkLimit::time);
  EXPECT_EQ(bounded.blocked, "작업공간 확인이 100밀리초 상한에 닿아 안의 Git 저장소를 모두 확인하지 못했습니다. 하위 "
                             "Git 폴더를 보호할 수 없어 실행하지 않습니다.");
  const auto whole = workspace_git(work, {.time = std::chrono::minutes(10)});
  EXPECT_EQ(whole.blocked, std::nullopt);
  EXPECT_EQ(whole.read_only, entries);
}

// A folder the walk cannot read may hold a repository: the layout is not known, and says where.
// Root reads every folder, so as root the walk runs as another user; anyone else closes a folder
// of their own to themselves.
TEST(WorkspaceGitTest, AFolderTheWalkCannotReadBlocks) {
  FixtureHome home;
  const auto real = std::filesystem::canonical(home.path());
  const auto work = real / "work";
  repository(work);
  repository(work / "closed/inner");
  const std::string unread =
      "작업공간 폴더를 읽지 못해 안의 Git 저장소를 확인하지 못했습니다: " + (work / "closed").string();
  if (::geteuid() != 0) {
    std::filesystem::permissions(work / "closed", std::filesystem::perms::none);
    // Opened again for the fixture's removal, whatever the checks below do.
    struct Reopen {
      std::filesystem::path folder;
      ~Reopen() {
        std::error_code ignored;
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
      }
    } reopen{work / "closed"};
    if (::access((work / "closed").c_str(), R_OK) == 0) GTEST_SKIP() << "this user reads a folder closed to it";
    EXPECT_EQ(workspace_git(work).blocked, unread);
    return;
  }
  // Open to others, but for the one folder.
  std::filesystem::permissions(real, std::filesystem::perms(0755));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work)) {
    const bool folder = entry.is_directory() && !entry.is_symlink();
    std::filesystem::permissions(entry.path(), std::filesystem::perms(folder ? 0055 : 0044),
                                 std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow);
  }
  std::filesystem::permissions(work / "closed", std::filesystem::perms(0700));
  test_support::ForkedChild walker([&](int, int) {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 2;
    ::setenv("HOME", real.c_str(), 1);
    if (::access((work / ".git/HEAD").c_str(), R_OK) != 0) return 3;  // a folder above is closed to others
    if (::access((work / "closed").c_str(), R_OK) == 0) return 4;
    return workspace_git(work).blocked == unread ? 0 : 1;
  });
  const int end = walker.wait_end();
  if (end == 2) GTEST_SKIP() << "root here cannot become another user, and root reads every folder";
  if (end == 3) GTEST_SKIP() << "the fixture home cannot be reached by another user";
  EXPECT_EQ(end, 0) << "4: the closed folder reads, 1: the walk passed over it";
}

// A chain of submodules, each the next's holder, is followed to its end; one as deep as the
// system lets a path go is blocked with that reason, not taken for a bound it did not meet.
TEST(WorkspaceGitTest, DeepChains) {
  FixtureHome home;
  const auto work = std::filesystem::canonical(home.path()) / "work";
  repository(work);
  Paths read_only = {work / ".git"};
  Paths trees;
  std::filesystem::path level = work;
  for (int i = 0; i < 30; ++i) {
    repository(level / "n");
    gitlink(level, "n");
    level /= "n";
    read_only.push_back(level / ".git");
    trees.push_back(level);
  }
  const auto found = workspace_git(work);
  EXPECT_EQ(found.blocked, std::nullopt);
  EXPECT_EQ(found.read_only, read_only);
  EXPECT_EQ(found.nested_trees, trees);

  // 3,000 folders one in another, made and removed a level at a time: the whole path is longer
  // than any path the system opens.
  const auto chain = home.make_dir("chain");
  git(chain, {"init", "-q"});
  int fd = ::open(chain.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  // Given all the time it needs, the walk meets the system's bound on a path; at a folder bound
  // it names that one. Each is a reason the check can show.
  constexpr std::chrono::minutes kAllTheTime(10);
  const auto deep = workspace_git(std::filesystem::canonical(chain), {.time = kAllTheTime});
  const auto folders = workspace_git(std::filesystem::canonical(chain), {.folders = 1000, .time = kAllTheTime});
  for (int i = 0; i < 3000; ++i) {
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(up, 0);
    fd = up;
    ASSERT_EQ(::unlinkat(fd, "d", AT_REMOVEDIR), 0) << i;
  }
  ::close(fd);
  ASSERT_TRUE(deep.blocked);
  EXPECT_TRUE(deep.blocked->starts_with("작업공간 폴더의 경로가 너무 길어 안의 Git 저장소를 모두 확인하지 못했습니다: " +
                                        std::filesystem::canonical(chain).string() + "/d/d/d"))
      << *deep.blocked;
  EXPECT_LE(deep.blocked->size(), 1024u);
  EXPECT_EQ(folders.blocked,
            "작업공간 확인이 폴더 1000개 상한에 닿아 안의 Git 저장소를 모두 확인하지 못했습니다. 하위 Git 폴더를 보호할 수 "
            "없어 실행하지 않습니다.");
}

// Each bound is met by the walk that takes one past it, and stays met.
TEST(WorkspaceGitTest, TheBudgetSaysWhichBoundItMet) {
  WalkBudget folders({.folders = 2});
  EXPECT_TRUE(folders.take_folder());
  EXPECT_TRUE(folders.take_entry());
  EXPECT_TRUE(folders.take_folder());
  EXPECT_FALSE(folders.take_folder());
  EXPECT_FALSE(folders.take_entry()) << "a bound met ends every walk that shares it";
  EXPECT_EQ(folders.met(), WalkLimit::folders);
  EXPECT_EQ(folders.met_text(), "폴더 2개");

  WalkBudget entries({.entries = 1});
  EXPECT_TRUE(entries.take_entry());
  EXPECT_TRUE(entries.take_folder());
  EXPECT_FALSE(entries.take_entry());
  EXPECT_EQ(entries.met(), WalkLimit::entries);
  EXPECT_EQ(entries.met_text(), "항목 1개");

  WalkBudget time({.time = std::chrono::milliseconds(-1)});
  EXPECT_FALSE(time.take_folder());
  EXPECT_EQ(time.met(), WalkLimit::time);
  EXPECT_EQ(WalkBudget({.time = std::chrono::seconds(3)}).met_text(), "") << "nothing met yet";
}

// Git writes its index in several forms; the gitlinks read the same from each.
TEST(WorkspaceGitTest, ReadsTheGitlinksOfEveryIndexForm) {
  struct Case {
    const char* name;
    std::vector<std::string> init;
    std::vector<std::vector<std::string>> then;
  };
  const std::string sha256(64, 'a');
  const std::vector<Case> cases = {
      {"version 2", {}, {{"update-index", "--index-version", "2"}}},
      // An intent-to-add entry carries the extended flags of version 3.
      {"version 3", {}, {{"add", "-N", "zz-new.txt"}}},
      {"version 4", {}, {{"update-index", "--index-version", "4"}}},
      {"SHA-256 names", {"--object-format=sha256"}, {}},
      {"a split index", {}, {{"update-index", "--split-index"}, {"add", "zz-new.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome home;
    const auto work = std::filesystem::canonical(home.path()) / "work";
    std::filesystem::create_directories(work);
    std::vector<std::string> init = {"init", "-q"};
    init.insert(init.end(), c.init.begin(), c.init.end());
    git(work, init);
    const std::string name = c.init.empty() ? std::string(kSha1) : sha256;
    // Names that share long prefixes, for the compressed paths of version 4.
    for (const char* file : {"a/long/folder/name/one.txt", "a/long/folder/name/two.txt", "zz-new.txt"}) {
      test_support::write_bytes(home.make_dir((std::filesystem::path("work") / file).parent_path().string()) /
                                    std::filesystem::path(file).filename(),
                                "x\n");
    }
    git(work, {"add", "a"});
    for (const char* link : {"a/long/folder/mod", "a/long/folder/name/mod2", "b/mod3"}) {
      git(work, {"update-index", "--add", "--cacheinfo", "160000," + name + "," + link});
    }
    for (const auto& args : c.then) git(work, args);
    const auto found = workspace_git(work);
    EXPECT_EQ(found.blocked, std::nullopt);
    EXPECT_EQ(found.read_only, (Paths{work / ".git", work / "a/long/folder/mod/.git",
                                      work / "a/long/folder/name/mod2/.git", work / "b/mod3/.git"}));
    // The files' entries read from the same index; a split index says where the rest of them are.
    const auto files = read_index_files(test_support::read_bytes(work / ".git/index"));
    ASSERT_TRUE(files);
    if (c.name == std::string_view("a split index")) {
      EXPECT_FALSE(files->shared_index_hex.empty());
    } else {
      std::vector<std::string> expected = {"a/long/folder/name/one.txt", "a/long/folder/name/two.txt"};
      if (c.name == std::string_view("version 3")) expected.push_back("zz-new.txt");
      EXPECT_EQ(files->paths, expected);
    }
    if (c.then.empty() || c.name == std::string_view("version 2")) {
      const auto index = test_support::read_bytes(work / ".git/index");
      EXPECT_EQ(index_gitlinks(index), (std::vector<std::string>{"a/long/folder/mod", "a/long/folder/name/mod2", "b/mod3"}));
      // Cut anywhere, it does not read.
      for (const std::size_t cut : {std::size_t{12}, index.size() / 2, index.size() - 1}) {
        EXPECT_FALSE(index_gitlinks(index.substr(0, cut))) << cut;
      }
    }
  }
}

}  // namespace
}  // namespace keldane::route_facts
