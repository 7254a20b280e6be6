#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// How the app runs Git over a workspace an agent may have written: in a box that sees the working
// tree and its Git folders read-only and nothing of the home, with no network and a private /tmp.
// A filter or driver the repository names may still run there, but it can keep nothing, read
// nothing of the user's and reach nobody. Settings that would run a program or reach out are
// pinned off as well, and no system or user configuration is read.
namespace keldane::route_facts {

// What Git over the working tree at `top` reads: the top, its Git folder and common folder, and the
// Git folders of the repositories inside it that lie elsewhere. Each path once, none inside another.
std::vector<std::filesystem::path> git_reads(const std::filesystem::path& top);

// One bounded run of /usr/bin/git in `dir` with `args`, in a box that sees only `reads`: its
// standard output, or the text of what went wrong (with Git's own last words where it said any).
// Where the box cannot be made, Git is not run.
Result<std::string> boxed_git(std::span<const std::filesystem::path> reads, const std::filesystem::path& dir,
                              std::span<const std::string_view> args);

}  // namespace keldane::route_facts
