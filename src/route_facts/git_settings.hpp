#pragma once

#include <filesystem>
#include <vector>

#include "base/result.hpp"

namespace keldane::route_facts {

// Every file Git reads as settings for the working tree at `top`, as Git itself lists them, run in
// its box where it runs nothing: the repository's config, the worktree's own (read once a setting turns it on),
// and every include and includeIf target, whether its condition holds now or not and whether the
// file is there yet or not (a run could create it). System and user settings are not read. Each
// path absolute and once, in the order Git names them; a link is named as the link, not its target.
Result<std::vector<std::filesystem::path>> git_settings_files(const std::filesystem::path& top);

}  // namespace keldane::route_facts
