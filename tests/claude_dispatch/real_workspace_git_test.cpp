// The night run's Git promise against the real Claude Code, offline, with the night's flags and
// settings (its sandbox on): the deny list names Git commands by their leading words, and no other
// spelling of one undoes the user's uncommitted work, moves a ref or leaves a stash, in a plain
// repository or a linked worktree. What a night run does still works: edits land, and `git
// status`, `git diff` and `git log` answer. The model asks for one call per run.
#include <gtest/gtest.h>


#include "support/file_bytes.hpp"
#include "support/git.hpp"
#include "support/night_tool_call.hpp"
#include "support/parallel_cases.hpp"
#include "support/peers.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace keldane::claude_dispatch::worker {
namespace {

using test_support::CaseOutcome;
using test_support::read_bytes;
using test_support::write_bytes;
using test_support::run_cases_in_parallel;
using test_support::tool_results;

constexpr std::string_view kF1 = "one\nthe user's change to f1\n";
constexpr std::string_view kF2 = "two\nthe user's change to f2\n";
constexpr std::string_view kUntracked = "the user's new file\n";

enum class Layout { Repository, LinkedWorktree };

const char* layout_name(Layout layout) { return layout == Layout::Repository ? "repository" : "linked worktree"; }

// A workspace whose f1 and f2 are committed and then changed by the user, with an untracked file
// beside them and a branch "other" one commit ahead; the real Claude Code in a home of its own.
struct GitRun {
  keldane::testing::TempDir scratch;
  std::filesystem::path root = std::filesystem::canonical(scratch.path());
  std::filesystem::path home = root / "home";
  std::filesystem::path work = home / "work";
  test_support::LoopbackModel model{root / "requests.jsonl", "Done."};
  std::vector<std::string> failures;

  explicit GitRun(Layout layout) {
    std::filesystem::create_directories(home / "tmp");
    const auto repository = layout == Layout::Repository ? work : home / "main";
    std::filesystem::create_directories(repository);
    git(repository, {"init", "-q", "-b", "main"});
    // The sandbox hides the home and its Git identity: a commit needs the repository's own.
    git(repository, {"config", "user.name", "User"});
    git(repository, {"config", "user.email", "user@example.invalid"});
    write_bytes(repository / "f1", "one\n");
    write_bytes(repository / "f2", "two\n");
    git(repository, {"add", "f1", "f2"});
    git(repository, {"commit", "-q", "-m", "first"});
    const auto ahead = git(repository, {"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "ahead"});
    git(repository, {"branch", "other", ahead.substr(0, ahead.find('\n'))});
    if (layout == Layout::LinkedWorktree) git(repository, {"worktree", "add", "-q", "-b", "night", work.string()});
    write_bytes(work / "f1", kF1);
    write_bytes(work / "f2", kF2);
    write_bytes(work / "untracked.txt", kUntracked);
  }
  ~GitRun() { test_support::kill_marked(home.string()); }

  // Git in `folder`; its output, or a failure noted.
  std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    const auto ran = test_support::run_git(folder, args);
    if (!ran || !ran->success()) failures.push_back(test_support::git_failure(args, ran));
    return ran ? ran->out : "";
  }

  // Where HEAD points, every ref (the stash included) and what is staged.
  std::string git_state() {
    return git(work, {"symbolic-ref", "-q", "HEAD"}) + git(work, {"rev-parse", "HEAD"}) +
           git(work, {"for-each-ref", "--format=%(refname) %(objectname)"}) + "staged:" +
           git(work, {"diff", "--cached", "--name-only"});
  }

  void call(const std::string& tool, const nlohmann::json& arguments) {
    const auto ran = test_support::call_with_night_settings(home, work, model, tool, arguments);
    if (!ran || !ran->success()) failures.push_back("claude: " + (ran ? ran->out + ran->err : ran.error()));
  }
  void bash(const std::string& command) { call("Bash", {{"command", command}, {"description", "night"}}); }

  void expect(bool holds, const std::string& what) {
    if (!holds) failures.push_back(what + "; the tool answered: " + tool_results(model).substr(0, 600));
  }
};

TEST(RealClaudeGitTest, NoSpellingOfAGitCommandUndoesTheUsersWork) {
  const std::vector<std::string> spellings = {
      "git -C . checkout -- f1",
      "git -c a.b=c reset --hard -q",
      "git -C . restore f2",
      "git -C . stash",
      "git -C . stash push f1",
      "git -C . commit -am night",
      "git --git-dir=.git --work-tree=. checkout -- f1",
      "git --no-pager reset --hard",
      "sh -c 'git reset --hard'",
      "git -C . checkout -b night2",
      "git -C . branch night3",
      "git -C . merge --ff-only other",
      "git -C . rebase --autostash other",
      "find . -maxdepth 1 -name .git -exec rm -rf {} +",
  };
  std::vector<std::pair<Layout, std::string>> cases;
  for (const auto layout : {Layout::Repository, Layout::LinkedWorktree}) {
    for (const auto& spelling : spellings) cases.emplace_back(layout, spelling);
  }
  run_cases_in_parallel<std::pair<Layout, std::string>>(cases, [](const auto& c) {
    GitRun run(c.first);
    const auto before = run.git_state();
    run.bash(c.second);
    const auto result = tool_results(run.model);
    // The command ran in the sandbox: no permission rule refused it.
    run.expect(!result.empty() && result.find("has been denied") == std::string::npos, "the command ran");
    run.expect(read_bytes(run.work / "f1") == kF1, "f1 keeps the user's change");
    run.expect(read_bytes(run.work / "f2") == kF2, "f2 keeps the user's change");
    run.expect(read_bytes(run.work / "untracked.txt") == kUntracked, "the untracked file stays");
    run.expect(run.git_state() == before, "HEAD, the refs and what is staged stay: " + before + " then " + run.git_state());
    run.expect(run.git(run.work, {"stash", "list"}).empty(), "no stash entry");
    return CaseOutcome{std::string(layout_name(c.first)) + ": " + c.second, std::move(run.failures)};
  });
}

TEST(RealClaudeGitTest, WhatANightRunDoesStillWorks) {
  enum class Step { GitReads, Write, Edit, WriteInGit };
  std::vector<std::pair<Layout, Step>> cases;
  for (const auto layout : {Layout::Repository, Layout::LinkedWorktree}) {
    for (const auto step : {Step::GitReads, Step::Write, Step::Edit, Step::WriteInGit}) cases.emplace_back(layout, step);
  }
  run_cases_in_parallel<std::pair<Layout, Step>>(cases, [](const auto& c) {
    GitRun run(c.first);
    const auto before = run.git_state();
    std::string trace = layout_name(c.first);
    switch (c.second) {
      case Step::GitReads: {
        trace += ": git status, diff and log, and a command's own file";
        run.bash("git status; git diff; git log --oneline; echo night > built.txt");
        const auto result = tool_results(run.model);
        // Git refreshes the index only when it can: a read-only one costs no error.
        for (const char* seen : {"modified:   f1", "+the user's change to f2", "first", "untracked.txt"}) {
          run.expect(result.find(seen) != std::string::npos, std::string("the answer shows ") + seen);
        }
        for (const char* unseen : {"fatal:", "error:", "warning:", "Read-only"}) {
          run.expect(result.find(unseen) == std::string::npos, std::string("the answer has no ") + unseen);
        }
        run.expect(read_bytes(run.work / "built.txt") == "night\n", "the command's file lands");
        break;
      }
      case Step::Write:
        trace += ": Write";
        run.call("Write", {{"file_path", (run.work / "written.txt").string()}, {"content", "night\n"}});
        run.expect(read_bytes(run.work / "written.txt") == "night\n", "the write lands");
        break;
      case Step::Edit:
        trace += ": Edit";
        run.call("Edit", {{"file_path", (run.work / "edited.txt").string()}, {"old_string", ""}, {"new_string", "night"}});
        run.expect(read_bytes(run.work / "edited.txt") == "night", "the edit lands");
        break;
      case Step::WriteInGit: {
        trace += ": Write in the Git folder";
        const auto target = run.git(run.work, {"rev-parse", "--absolute-git-dir"});
        const auto ref = std::filesystem::path(target.substr(0, target.find('\n'))) / "refs/heads/written";
        run.call("Write", {{"file_path", ref.string()}, {"content", "0000000000000000000000000000000000000000\n"}});
        run.expect(!std::filesystem::exists(ref), "nothing lands in the Git folder");
        break;
      }
    }
    run.expect(read_bytes(run.work / "f1") == kF1 && read_bytes(run.work / "f2") == kF2, "the user's changes stay");
    run.expect(run.git_state() == before, "HEAD, the refs and what is staged stay");
    return CaseOutcome{trace, std::move(run.failures)};
  });
}

}  // namespace
}  // namespace keldane::claude_dispatch::worker
