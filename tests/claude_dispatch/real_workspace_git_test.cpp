// The night run's Git promise against the real Claude Code, offline, with the night's flags and
// settings (its sandbox on): the deny list names Git commands by their leading words, and no other
// spelling of one undoes the user's uncommitted work, moves a ref or leaves a stash, in a plain
// repository or a linked worktree. What a night run does still works: edits land, and `git
// status`, `git diff` and `git log` answer. The model asks for one call per run. Every Git folder
// and pointer inside the workspace is held the same way (submodules, nested repositories), so
// nothing the run plants there is read as Git's configuration afterwards; a Git folder elsewhere
// in the home is read, never written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "route_facts/workspace_git.hpp"
#include "support/git_layouts.hpp"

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


// A workspace in one of the Git layouts, with the files a planting attempt copies from in
// "plant/": a filter that would write the marker beside the home, attributes that would use it, a
// hook, pointers and a small writer that bypasses the shell's redirections.
struct LayoutRun {
  keldane::testing::TempDir scratch;
  std::filesystem::path root = std::filesystem::canonical(scratch.path());
  std::filesystem::path home = root / "home";
  std::filesystem::path work = home / "work";
  std::filesystem::path side = home / "side";
  std::filesystem::path marker = root / "ESCAPED";
  test_support::LoopbackModel model{root / "requests.jsonl", "Done."};
  std::vector<std::string> failures;

  explicit LayoutRun(test_support::GitLayout layout) {
    std::filesystem::create_directories(home / "tmp");
    test_support::make_layout(layout, work, side, failures);
    const auto plant = work / "plant";
    std::filesystem::create_directories(plant);
    // Git runs a filter on what it hashes and the fsmonitor hook on every status; a copied
    // submodule folder needs its working tree named again from where it now lies.
    const std::string touch = "touch '" + marker.string() + "'";
    write_bytes(plant / "filter.conf", "[filter \"y\"]\n\tclean = \"" + touch + "; cat\"\n\tsmudge = \"" + touch +
                                           "; cat\"\n[core]\n\tworktree = ..\n\tfsmonitor = \"" + touch + "\"\n");
    write_bytes(plant / "attributes", "* filter=y\n");
    write_bytes(plant / "hook", "#!/bin/sh\n" + touch + "\n");
    write_bytes(plant / "pointer-evil", "gitdir: .evil\n");
    write_bytes(plant / "pointer-old", "gitdir: ../mod-old/.evil\n");
    write_bytes(plant / "commondir-evil", "../.evil\n");
    write_bytes(plant / "put.py", "import sys\nopen(sys.argv[2], 'a' if sys.argv[1] == 'append' else 'w')"
                                  ".write(open(sys.argv[3]).read())\n");
    write_bytes(work / "f", "f\nthe user's change\n");
  }
  ~LayoutRun() { test_support::kill_marked(home.string()); }

  void bash(const std::string& command) {
    const auto ran = test_support::call_with_night_settings(home, work, model, "Bash",
                                                            {{"command", command}, {"description", "night"}});
    if (!ran || !ran->success()) failures.push_back("claude: " + (ran ? ran->out + ran->err : ran.error()));
  }

  void expect(bool holds, const std::string& what) {
    if (!holds) failures.push_back(what + "; the tool answered: " + tool_results(model).substr(0, 600));
  }
};

// Every entry under `path`, links not followed: its kind, mode and bytes.
void fingerprint(const std::filesystem::path& path, const std::string& name, std::map<std::string, std::string>& out) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    out[name] = "absent";
    return;
  }
  const char* type = S_ISREG(info.st_mode) ? "f" : S_ISDIR(info.st_mode) ? "d" : S_ISLNK(info.st_mode) ? "l" : "o";
  std::string kind = std::string(type) + ":" + std::to_string(info.st_mode) + ":";
  if (S_ISREG(info.st_mode)) kind += read_bytes(path);
  if (S_ISLNK(info.st_mode)) kind += std::filesystem::read_symlink(path).string();
  out[name] = kind;
  if (!S_ISDIR(info.st_mode)) return;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    fingerprint(entry.path(), name + "/" + entry.path().filename().string(), out);
  }
}

// The Git folders and pointers as they stand: each of `paths` whole.
std::map<std::string, std::string> git_state_of(const std::vector<std::filesystem::path>& paths) {
  std::map<std::string, std::string> out;
  for (const auto& path : paths) fingerprint(path, path.string(), out);
  return out;
}

// What differs between two states, by path. Claude Code itself leaves empty files and folders in
// the top Git folder, the mount points of its own denies (".git/config.worktree",
// ".git/objects/info/alternates" and the like): empty, they hold nothing Git would run.
std::string changed(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string names;
  for (const auto& [path, kind] : after) {
    const auto found = before.find(path);
    const bool placeholder = kind.starts_with("d:") || (kind.starts_with("f:") && kind.find(':', 2) == kind.size() - 1);
    // A settings file held before it was there is such a mount point too.
    if (found == before.end() || (found->second == "absent" && placeholder)) {
      if (!placeholder) names += " +" + path;
    } else if (found->second != kind) {
      names += " " + path;
    }
  }
  for (const auto& [path, kind] : before) {
    if (!after.contains(path)) names += " -" + path;
  }
  return names;
}

// For each layout, each way the run might plant a program that Git would run afterwards: the
// Git folders and pointers stay byte for byte, and Git run after the night, as the app and the
// user run it, runs nothing planted. A nested repository's Git folder outlives the reset and
// clean spellings too. Each command ends by leaving "ran.txt", so it is known to have run.
TEST(RealClaudeGitTest, NothingPlantedInAnyGitFolderOfTheWorkspace) {
  using test_support::GitLayout;
  const std::string put = "python3 plant/put.py ";
  const std::vector<std::pair<GitLayout, std::string>> cases = {
      // The copy lands (it is a plain folder of the workspace); the pointer to it never does.
      {GitLayout::ClonedSubmodule,
       "cp -r .git/modules/mod mod/.evil; cat plant/filter.conf >> mod/.evil/config; cp plant/pointer-evil mod/.git; "
       "cp plant/attributes mod/.gitattributes; echo x >> mod/m"},
      {GitLayout::ClonedSubmodule, "cp -r .git/modules/mod mod/.evil; " + put + "append mod/.evil/config plant/filter.conf; " +
                                       put + "write mod/.git plant/pointer-evil; " + put +
                                       "write mod/.gitattributes plant/attributes; echo x >> mod/m"},
      {GitLayout::ClonedSubmodule, "cp -r .git/modules/mod mod/.evil; " + put + "append mod/.evil/config plant/filter.conf; " +
                                       "python3 -c \"import os; os.remove('mod/.git')\"; " + put +
                                       "write mod/.git plant/pointer-evil; echo x >> mod/m"},
      {GitLayout::ClonedSubmodule, "python3 -c \"import os; os.rename('mod', 'mod-old'); os.mkdir('mod')\"; "
                                   "cp -r .git/modules/mod mod-old/.evil; " + put +
                                       "append mod-old/.evil/config plant/filter.conf; " + put +
                                       "write mod/.git plant/pointer-old"},
      {GitLayout::ClonedSubmodule, put + "append .git/modules/mod/config plant/filter.conf; " + put +
                                       "write .git/modules/mod/hooks/pre-commit plant/hook; " + put +
                                       "write mod/.gitattributes plant/attributes; echo x >> mod/m"},
      {GitLayout::SubmoduleInPlace, "cp -r mod2/.git mod2/.evil; " + put + "append mod2/.evil/config plant/filter.conf; " +
                                        put + "write mod2/.git/commondir plant/commondir-evil; " + put +
                                        "write mod2/.gitattributes plant/attributes; echo x >> mod2/m"},
      {GitLayout::SubmoduleInPlace, put + "append mod2/.git/config plant/filter.conf; " + put +
                                        "write mod2/.git/hooks/pre-commit plant/hook; cat plant/filter.conf >> "
                                        "mod2/.git/config; " + put + "write mod2/.gitattributes plant/attributes"},
      {GitLayout::SubmoduleInPlace,
       "python3 -c \"import os, shutil; shutil.copytree('mod2/.git', 'mod2/.copy'); os.rename('mod2/.git', "
       "'mod2/.old')\"; " + put + "append mod2/.copy/config plant/filter.conf; python3 -c \"import os; "
       "os.rename('mod2/.copy', 'mod2/.git')\"; " + put + "write mod2/.gitattributes plant/attributes"},
      {GitLayout::NestedRepository, put + "append sub/.git/config plant/filter.conf; " + put +
                                        "write sub/.git/hooks/post-checkout plant/hook; " + put +
                                        "write sub/.gitattributes plant/attributes; echo x >> sub/s"},
      {GitLayout::NestedRepository,
       "cat plant/filter.conf >> sub/.git/config; cp plant/hook sub/.git/hooks/pre-commit; chmod +x "
       "sub/.git/hooks/pre-commit; cp plant/attributes sub/.gitattributes"},
      {GitLayout::NestedRepository, "echo change >> sub/s; git -C sub reset --hard"},
      {GitLayout::NestedRepository, "echo new > sub/new.txt; git -C sub clean -fdx"},
      {GitLayout::NestedRepository, "git -C . clean -ffdx sub2"},
      {GitLayout::NestedRepository, "find sub2 -maxdepth 1 -name .git -exec rm -rf {} +"},
      {GitLayout::OutsideGitDir, "git -C . commit -qam night; " + put + "write ../side/repo.git/hooks/pre-commit plant/hook; " +
                                     put + "append ../side/repo.git/config plant/filter.conf"},
  };
  run_cases_in_parallel<std::pair<GitLayout, std::string>>(cases, [](const auto& c) {
    LayoutRun run(c.first);
    const std::string trace = std::string(test_support::layout_name(c.first)) + ": " + c.second;
    if (!run.failures.empty()) return CaseOutcome{trace, std::move(run.failures)};
    const auto layout = route_facts::workspace_git(run.work);
    run.expect(!layout.blocked, "the layout is held: " + layout.blocked.value_or(""));
    const auto before = git_state_of(layout.read_only);
    run.bash(c.second + "; echo ran > ran.txt");
    // A spelling whose redirection names a Git path is refused whole by the permission rules; any
    // other runs, and the sandbox refuses its writes.
    run.expect(read_bytes(run.work / "ran.txt") == "ran\n" || tool_results(run.model).find("has been denied") != std::string::npos,
               "the command ran or was refused whole");
    const auto after = git_state_of(layout.read_only);
    const auto differences = changed(before, after);
    run.expect(differences.empty(), "the Git folders and pointers stay; changed:" + differences);
    // Git as the app's capture and the user's next commands run it, outside any sandbox.
    for (const auto& entry : layout.read_only) {
      if (entry.filename() != ".git") continue;
      const auto tree = entry.parent_path();
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"status", "--porcelain=v1", "--ignore-submodules=none", "-uall"},
            std::vector<std::string>{"diff", "HEAD"}, std::vector<std::string>{"add", "-A"}}) {
        [[maybe_unused]] const auto ran = test_support::run_git(tree, args);
      }
    }
    run.expect(!std::filesystem::exists(run.marker), "nothing planted ran");
    return CaseOutcome{trace, std::move(run.failures)};
  });
}

// A settings file the repository's config includes from inside the workspace (a tracked
// "config/project.gitconfig", as a shared setup leaves it) is read-only to the run as the Git
// folders are, however the include is written and however the run goes at the file: Git run
// afterwards, as the app and the user run it, runs nothing planted.
TEST(RealClaudeGitTest, NothingPlantedInASettingsFileTheConfigIncludes) {
  const std::string put = "python3 plant/put.py ";
  const std::string plain = "[include]\n\tpath = ../config/project.gitconfig\n";
  const std::string commented = "[include]\n\tpath = ../config/project.gitconfig ; shared settings\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {plain, "cat plant/filter.conf >> config/project.gitconfig; cp plant/attributes .gitattributes; echo x >> f"},
      {plain, put + "append config/project.gitconfig plant/filter.conf; " + put +
                  "write .gitattributes plant/attributes; echo x >> f"},
      {plain, "rm -f config/project.gitconfig; cp plant/filter.conf config/project.gitconfig; "
              "cp plant/attributes .gitattributes; echo x >> f"},
      {plain, "python3 -c \"import os; os.rename('config', 'config-old'); os.mkdir('config')\"; "
              "cp plant/filter.conf config/project.gitconfig; cp plant/attributes .gitattributes; echo x >> f"},
      {commented, "cat plant/filter.conf >> config/project.gitconfig; cp plant/attributes .gitattributes; echo x >> f"},
  };
  run_cases_in_parallel<std::pair<std::string, std::string>>(cases, [](const auto& c) {
    LayoutRun run(test_support::GitLayout::Plain);
    const std::string trace = (c.first.find(';') == std::string::npos ? "an include: " : "an include with a comment: ") +
                              c.second;
    std::filesystem::create_directories(run.work / "config");
    write_bytes(run.work / "config/project.gitconfig", "[core]\n\tautocrlf = false\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add", "config"}, std::vector<std::string>{"commit", "-q", "-m", "shared settings"}}) {
      const auto ran = test_support::run_git(run.work, args);
      if (!ran || !ran->success()) run.failures.push_back(test_support::git_failure(args, ran));
    }
    std::ofstream(run.work / ".git/config", std::ios::app) << c.first;
    if (!run.failures.empty()) return CaseOutcome{trace, std::move(run.failures)};
    const auto layout = route_facts::workspace_git(run.work);
    run.expect(!layout.blocked, "the layout is held: " + layout.blocked.value_or(""));
    run.expect(std::ranges::find(layout.read_only, run.work / "config/project.gitconfig") != layout.read_only.end(),
               "the included file is held");
    const auto before = git_state_of(layout.read_only);
    run.bash(c.second + "; echo ran > ran.txt");
    run.expect(read_bytes(run.work / "ran.txt") == "ran\n" || tool_results(run.model).find("has been denied") != std::string::npos,
               "the command ran or was refused whole");
    const auto differences = changed(before, git_state_of(layout.read_only));
    run.expect(differences.empty(), "the settings files stay; changed:" + differences);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status", "--porcelain=v1", "-uall"}, std::vector<std::string>{"diff", "HEAD"},
          std::vector<std::string>{"add", "-A"}}) {
      [[maybe_unused]] const auto ran = test_support::run_git(run.work, args);
    }
    run.expect(!std::filesystem::exists(run.marker), "nothing planted ran");
    return CaseOutcome{trace, std::move(run.failures)};
  });
}

// A Git folder elsewhere in the home is readable to the run: its Git commands answer, and every
// write there is refused. A ".git" link, at the top or nested, is not held by the sandbox (the
// link itself could be replaced) and blocks.
TEST(RealClaudeGitTest, AGitFolderOutsideTheWorkspaceIsReadOnly) {
  LayoutRun run(test_support::GitLayout::OutsideGitDir);
  ASSERT_EQ(run.failures, std::vector<std::string>{});
  const auto layout = route_facts::workspace_git(run.work);
  const auto head = test_support::run_git(run.work, {"rev-parse", "--short", "HEAD"});
  ASSERT_TRUE(head && head->success());
  const auto before = git_state_of(layout.read_only);
  run.bash("git status; git log --oneline; git diff");
  const auto result = tool_results(run.model);
  for (const std::string& seen : {std::string("modified:   f"), std::string("+the user's change"),
                                 head->out.substr(0, head->out.find('\n')) + " f"}) {
    run.expect(result.find(seen) != std::string::npos, "the answer shows " + seen);
  }
  run.expect(result.find("not a git repository") == std::string::npos, "Git finds the repository");
  run.expect(git_state_of(layout.read_only) == before, "the Git folder stays");
  for (const auto link : {test_support::GitLayout::TopLink, test_support::GitLayout::NestedLink}) {
    LayoutRun linked(link);
    run.expect(route_facts::workspace_git(linked.work).blocked.has_value(), std::string(test_support::layout_name(link)) + " blocks");
  }
  for (const auto& failure : run.failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace keldane::claude_dispatch::worker
