#pragma once

// What the user's own Git would run from a folder: the hooks folders of its repositories (the
// default one where it is a link, and every core.hooksPath any settings file names, the user's and
// the system's included, whatever an include's condition says now) and every file a setting names
// as a program (fsmonitor, filters, diff and merge drivers, ssh, gpg, credential helpers, editors,
// pagers, "!" aliases). Only those that lie in the folder are named: a night run could rewrite them
// there, and the user's next commit, diff or fetch would run them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "route_facts/workspace_git.hpp"

namespace keldane::route_facts {

enum class GitProgramKind { Hooks, Program };

struct GitProgram {
  std::filesystem::path path;  // absolute, as Git reaches it; a link on the way is named apart
  GitProgramKind kind = GitProgramKind::Program;

  bool operator==(const GitProgram&) const = default;
};

struct GitPrograms {
  // Each path once, in the order found: the top's repository first, then the nested ones.
  std::vector<GitProgram> inside;
  // Why they are not all known; whoever holds them then runs nothing.
  std::optional<std::string> blocked;
};

// The paths a command line makes Git run, read as the shell would split its first words: its
// first word when it is a path, and any later word naming a file that stands in `top`, where Git
// runs the command. Relative ones are taken from `top`, "~/" from the home.
std::vector<std::filesystem::path> command_paths(std::string_view command, const std::filesystem::path& top);

// What Git would run for the repositories of `layout` (the working copy at `folder` and those
// inside it) that lies in `folder`.
GitPrograms git_programs_in(const std::filesystem::path& folder, const WorkspaceGit& layout);

}  // namespace keldane::route_facts
