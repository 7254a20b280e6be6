#include "claude_dispatch/workspace_git.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/fixture_home.hpp"
#include "support/git.hpp"

namespace keldane::claude_dispatch {
namespace {

using test_support::FixtureHome;
using Paths = std::vector<std::filesystem::path>;

void git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  const auto ran = test_support::run_git(folder, args);
  ASSERT_TRUE(ran && ran->success()) << test_support::git_failure(args, ran);
}

// Each layout Git leaves, and each pointer it would not follow: the paths a night run may not write.
TEST(WorkspaceGitTest, FindsEveryGitFolderOfTheWorkspace) {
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
      {"a .git link to a folder",
       [](const FixtureHome& h) {
         h.make_dir("store/repo.git");
         std::filesystem::create_directory_symlink(h / "store/repo.git", h.make_dir("work") / ".git");
       },
       {"work/.git", "store/repo.git"}},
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
    EXPECT_EQ(git_paths(real / "work"), expected);
  }
}

}  // namespace
}  // namespace keldane::claude_dispatch
