#include "claude_dispatch/workspace_git.hpp"

#include <gtest/gtest.h>

#include "claude_dispatch/fork_command.hpp"
#include "support/git_fixture.hpp"
#include "support/file_bytes.hpp"
#include "support/git.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace keldane::claude_dispatch {
namespace {

namespace fs = std::filesystem;

// The file with its folders.
constexpr auto& put = test_support::write_text;

constexpr auto& git = test_support::git_ok;

// The run's settings hold what the user's own Git would run from the workspace as they hold its Git
// folders: no sandboxed write and no file tool's edit reaches them; the work beside them stays the
// run's.
TEST(ClaudeWorkspaceGitTest, WhatTheUsersGitWouldRunIsHeldByTheRunsSettings) {
  keldane::testing::TempDir scratch;
  const auto root = fs::canonical(scratch.path());
  const auto work = root / "work";
  const test_support::ScopedEnv home("HOME", root.c_str());
  const test_support::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  const test_support::ScopedEnv global("GIT_CONFIG_GLOBAL", nullptr);
  fs::create_directories(work);
  git(work, {"init", "-q", "-b", "main"});
  put(work / ".husky/_/h", "#!/bin/sh\n");
  put(work / ".githooks/pre-commit", "#!/bin/sh\n");
  put(work / "tools/watch", "#!/bin/sh\n");
  fs::remove_all(work / ".git/hooks");
  fs::create_directory_symlink("../.githooks", work / ".git/hooks");
  test_support::write_bytes(root / ".gitconfig", "[core]\n\thooksPath = " + (work / "user-hooks").string() + "\n");
  git(work, {"config", "--add", "include.path", "../.husky.gitconfig"});
  put(work / ".husky.gitconfig", "[core]\n\thooksPath = .husky/_\n");
  git(work, {"config", "core.fsmonitor", "tools/watch"});

  const auto layout = workspace_git(work);
  ASSERT_FALSE(layout.blocked) << *layout.blocked;
  const auto settings = worker::settings_text(work, layout);
  for (const auto& held : {work / ".git", work / ".githooks", work / "user-hooks", work / ".husky/_", work / "tools/watch"}) {
    EXPECT_NE(std::ranges::find(layout.read_only, held), layout.read_only.end()) << held;
    EXPECT_NE(settings.find("\"" + held.string() + "\""), std::string::npos) << held << "\n" << settings;
  }
  EXPECT_EQ(std::ranges::find(layout.read_only, work / "tools"), layout.read_only.end());
}

}  // namespace
}  // namespace keldane::claude_dispatch
