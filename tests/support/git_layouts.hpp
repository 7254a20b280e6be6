#pragma once

// Header-only: the Git layouts a night run's workspace can have, made by Git itself: a committed
// "f" at the top of each, and what each layout adds beside it.

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_bytes.hpp"
#include "support/git.hpp"

namespace keldane::test_support {

enum class GitLayout {
  Plain,
  ClonedSubmodule,   // "mod/.git" a pointer into ".git/modules/mod", as a recursive clone leaves it
  SubmoduleInPlace,  // "mod2" a gitlink whose ".git" is a folder in place
  NestedRepository,  // "sub" and "sub2" repositories of their own, in no index
  TopLink,           // ".git" a link to the folder
  NestedLink,        // "sub/.git" a link to the folder
  OutsideGitDir,     // ".git" a pointer to "repo.git" beside the workspace
};

inline const char* layout_name(GitLayout layout) {
  switch (layout) {
    case GitLayout::Plain: return "a plain repository";
    case GitLayout::ClonedSubmodule: return "a cloned submodule";
    case GitLayout::SubmoduleInPlace: return "a submodule with its .git in place";
    case GitLayout::NestedRepository: return "independent nested repositories";
    case GitLayout::TopLink: return "a .git link at the top";
    case GitLayout::NestedLink: return "a nested .git link";
    case GitLayout::OutsideGitDir: return "a Git folder outside the workspace";
  }
  return "";
}

// Makes `work` (not there yet) in `layout`; the repositories it is cloned from and the folders
// its links lead to go in `side`. Each Git call that failed is noted in `failures`.
inline void make_layout(GitLayout layout, const std::filesystem::path& work, const std::filesystem::path& side,
                        std::vector<std::string>& failures) {
  auto git = [&failures](const std::filesystem::path& folder, std::vector<std::string> args) {
    // The fixtures' own submodules are cloned from local folders.
    args.insert(args.begin(), {"-c", "protocol.file.allow=always", "-c", "user.name=User", "-c",
                               "user.email=user@example.invalid"});
    const auto ran = test_support::run_git(folder, args);
    if (!ran || !ran->success()) failures.push_back(test_support::git_failure(args, ran));
  };
  // A repository with one committed file and its own identity (the sandbox hides the home's).
  auto repository = [&](const std::filesystem::path& folder, const std::string& file) {
    std::filesystem::create_directories(folder);
    git(folder, {"init", "-q", "-b", "main"});
    git(folder, {"config", "user.name", "User"});
    git(folder, {"config", "user.email", "user@example.invalid"});
    test_support::write_bytes(folder / file, file + "\n");
    git(folder, {"add", file});
    git(folder, {"commit", "-q", "-m", file});
  };
  std::filesystem::create_directories(side);
  switch (layout) {
    case GitLayout::Plain:
      repository(work, "f");
      break;
    case GitLayout::ClonedSubmodule:
      repository(side / "origin-mod", "m");
      repository(side / "origin", "f");
      git(side / "origin", {"submodule", "add", "-q", (side / "origin-mod").string(), "mod"});
      git(side / "origin", {"commit", "-q", "-m", "mod"});
      git(side, {"clone", "-q", "--recurse-submodules", (side / "origin").string(), work.string()});
      git(work, {"config", "user.name", "User"});
      git(work, {"config", "user.email", "user@example.invalid"});
      break;
    case GitLayout::SubmoduleInPlace:
      repository(work, "f");
      repository(work / "mod2", "m");
      git(work, {"add", "mod2"});
      git(work, {"commit", "-q", "-m", "mod2"});
      break;
    case GitLayout::NestedRepository:
      repository(work, "f");
      repository(work / "sub", "s");
      repository(work / "sub2", "s2");
      break;
    case GitLayout::TopLink:
      repository(work, "f");
      std::filesystem::rename(work / ".git", side / "repo.git");
      std::filesystem::create_directory_symlink(side / "repo.git", work / ".git");
      break;
    case GitLayout::NestedLink:
      repository(work, "f");
      repository(work / "sub", "s");
      std::filesystem::rename(work / "sub/.git", side / "sub.git");
      std::filesystem::create_directory_symlink(side / "sub.git", work / "sub/.git");
      break;
    case GitLayout::OutsideGitDir:
      std::filesystem::create_directories(work);
      git(work, {"init", "-q", "-b", "main", "--separate-git-dir", (side / "repo.git").string()});
      git(work, {"config", "user.name", "User"});
      git(work, {"config", "user.email", "user@example.invalid"});
      test_support::write_bytes(work / "f", "f\n");
      git(work, {"add", "f"});
      git(work, {"commit", "-q", "-m", "f"});
      break;
  }
}

}  // namespace keldane::test_support
