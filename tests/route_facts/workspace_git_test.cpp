#include "route_facts/workspace_git.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/git_layouts.hpp"
#include "support/fixture_home.hpp"
#include "support/file_bytes.hpp"
#include "support/git.hpp"

namespace keldane::route_facts {
namespace {

using test_support::FixtureHome;
using Paths = std::vector<std::filesystem::path>;

void git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  const auto ran = test_support::run_git(folder, args);
  ASSERT_TRUE(ran && ran->success()) << test_support::git_failure(args, ran);
}

// Each pointer Git leaves at the top, and each it would not follow: the paths a night run may not write.
TEST(WorkspaceGitTest, FindsTheGitFoldersOfTheTopEntry) {
  struct Case {
    const char* name;
    std::function<void(const FixtureHome&)> layout;  // of "work" and what it leads to
    std::vector<const char*> paths;                  // under the home; "work/.git" is the entry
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
         h.make_dir("main/.git/modules/work");
         h.write("work/.git", "gitdir: ../main/.git/modules/work\r\n");
       },
       {"work/.git", "main/.git/modules/work"}},
      {"a relative commondir with a line end",
       [](const FixtureHome& h) {
         h.make_dir("common");
         h.write("own/commondir", "../common\n");
         h.write("work/.git", "gitdir: " + (h / "own").string());
       },
       {"work/.git", "own", "common"}},
      {"a pointer to nothing", [](const FixtureHome& h) { h.write("work/.git", "gitdir: /nowhere\n"); }, {"work/.git"}},
      {"a file that is no pointer", [](const FixtureHome& h) { h.write("work/.git", "garbage"); }, {"work/.git"}},
      {"a commondir to nothing",
       [](const FixtureHome& h) {
         h.write("own/commondir", "../gone\n");
         h.write("work/.git", "gitdir: ../own\n");
       },
       {"work/.git", "own"}},
      {"a pointer to itself",
       [](const FixtureHome& h) { h.write("work/.git", "gitdir: .git\n"); }, {"work/.git"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome home;
    c.layout(home);
    const auto real = std::filesystem::canonical(home.path());
    Paths expected;
    for (const char* path : c.paths) expected.push_back(real / path);
    const auto found = workspace_git(real / "work");
    EXPECT_EQ(found.read_only, expected);
    EXPECT_EQ(found.blocked, std::nullopt);
  }
}


// Any commit name will do for a gitlink: Git does not look for the commit.
constexpr std::string_view kSha1 = "1234567890123456789012345678901234567890";

struct Found {
  Paths read_only;
  Paths outside_reads;
  std::optional<std::string> blocked;
};

// Every Git folder and pointer inside the workspace, found by the walk and through the indexes,
// or the reason the layout cannot be held.
TEST(WorkspaceGitTest, HoldsEveryGitFolderAndPointerInside) {
  using test_support::GitLayout;
  using test_support::make_layout;
  struct Case {
    const char* name;
    GitLayout layout;
    std::function<void(const std::filesystem::path& work, const std::filesystem::path& side)> then;
    std::vector<const char*> read_only;  // under the home: "work" and "side"
    std::vector<const char*> outside_reads;
    std::string blocked;  // "@" stands for the home
    GitWalkBound bound{};
  };
  auto none = [](const std::filesystem::path&, const std::filesystem::path&) {};
  const std::string link_reason = "작업공간의 Git 항목이 심볼릭 링크라 보호할 수 없습니다: @/";
  const std::vector<Case> cases = {
      {"a plain repository", GitLayout::Plain, none, {"work/.git"}, {}, ""},
      {"a cloned submodule", GitLayout::ClonedSubmodule, none, {"work/.git", "work/mod/.git", "work/.git/modules/mod"}, {}, ""},
      {"a submodule with its .git in place", GitLayout::SubmoduleInPlace, none, {"work/.git", "work/mod2/.git"}, {}, ""},
      {"independent nested repositories", GitLayout::NestedRepository, none,
       {"work/.git", "work/sub/.git", "work/sub2/.git"}, {}, ""},
      {"a Git folder outside the workspace", GitLayout::OutsideGitDir, none, {"work/.git", "side/repo.git"},
       {"side/repo.git"}, ""},
      // A submodule not in place yet: the run could put a ".git" there that Git would then read.
      {"a submodule not in place",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         git(work, {"update-index", "--add", "--cacheinfo", "160000," + std::string(kSha1) + ",deep/mod"});
       },
       {"work/.git", "work/deep/mod/.git"}, {}, ""},
      {"a submodule's own submodule not in place",
       GitLayout::ClonedSubmodule,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         git(work / "mod", {"update-index", "--add", "--cacheinfo", "160000," + std::string(kSha1) + ",inner"});
       },
       {"work/.git", "work/mod/.git", "work/.git/modules/mod", "work/mod/inner/.git"}, {}, ""},
      // Only the workspace's own Git folders are opened for reading, not those a pointer inside names.
      {"a nested pointer out of the workspace",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path& side) {
         std::filesystem::create_directories(side / "sub.git");
         std::filesystem::create_directories(work / "sub");
         test_support::write_bytes(work / "sub/.git", "gitdir: ../../side/sub.git\n");
       },
       {"work/.git", "work/sub/.git", "side/sub.git"}, {}, ""},
      {"a repository behind a folder link is not walked",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path& side) {
         std::filesystem::create_directories(side / "other/.git");
         std::filesystem::create_directory_symlink(side / "other", work / "link");
       },
       {"work/.git"}, {}, ""},
      {"a .git link at the top", GitLayout::TopLink, none, {"work/.git"}, {}, link_reason + "work/.git"},
      {"a nested .git link", GitLayout::NestedLink, none, {"work/.git", "work/sub/.git"}, {},
       link_reason + "work/sub/.git"},
      // What it found before is held still, though nothing runs.
      {"the walk ends at its bound", GitLayout::NestedRepository, none, {"work/.git", "work/sub/.git"}, {},
       "작업공간의 폴더가 너무 많아 안의 Git 저장소를 모두 확인하지 못했습니다 (폴더 2개 또는 3초 상한). 하위 Git 폴더를 "
       "보호할 수 없어 실행하지 않습니다.",
       {.folders = 2}},
      {"the walk just within its bound", GitLayout::NestedRepository, none,
       {"work/.git", "work/sub/.git", "work/sub2/.git"}, {}, "", {.folders = 3}},
      {"an index that does not read",
       GitLayout::Plain,
       [](const std::filesystem::path& work, const std::filesystem::path&) {
         test_support::write_bytes(work / ".git/index", std::string_view("DIRC\0\0\0\2\0\0\0\1 cut short", 22));
       },
       {"work/.git"}, {}, "Git 색인을 읽지 못해 하위 모듈을 확인하지 못했습니다: @/work/.git/index"},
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
    EXPECT_EQ(found.blocked.value_or(""), blocked);
  }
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
