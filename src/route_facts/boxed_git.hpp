#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "route_facts/workspace_git.hpp"

// How the app runs Git over a workspace an agent may have written: in a box that sees the working
// tree and its Git folders read-only and nothing of the home, with no network and a private /tmp.
// Nothing but Git runs there: settings that would run a program or reach out are pinned off, no
// system or user configuration is read, and the app asks only what Git answers from its own
// files (refs, the index, the tree, names in the working tree), never a file's content through
// attributes. One box serves every command of an observation.
namespace keldane::route_facts {

// What Git over the working tree at `top` reads: the top, its Git folder and common folder, and
// the Git folders and settings files `layout` found that lie elsewhere. Each path once, none inside
// another.
std::vector<std::filesystem::path> git_reads(const std::filesystem::path& top, const WorkspaceGit& layout);
// The same with the layout found here.
std::vector<std::filesystem::path> git_reads(const std::filesystem::path& top);

// One command's arguments after the pinned ones.
using GitArgs = std::vector<std::string>;

// Runs `commands` one after another in one box that sees only `reads`, in `dir`, each bounded in
// output, all together in time. One answer per command, in order: its standard output, or the text
// of what went wrong (with Git's own last words where it said any). The whole fails, and no Git
// runs, where the box cannot be made.
Result<std::vector<Result<std::string>>> boxed_git_commands(std::span<const std::filesystem::path> reads,
                                                            const std::filesystem::path& dir,
                                                            std::span<const GitArgs> commands);

// One command in a box of its own.
Result<std::string> boxed_git(std::span<const std::filesystem::path> reads, const std::filesystem::path& dir,
                              std::span<const std::string_view> args);

}  // namespace keldane::route_facts
