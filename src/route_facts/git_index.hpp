#pragma once

// The paths a Git index file names, its gitlinks (submodules) or its files, read by the app itself:
// Git is never run over a workspace to learn them. The index is the run's to write: what a read
// builds is bounded by the index's own size and by the longest path Git can use, and a read that
// draws on a walk's budget stops inside the index when the budget's time is up.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "route_facts/walk_budget.hpp"

namespace keldane::route_facts {

// The longest path an index entry can name: Git finds the entry's file by it, and the system takes
// no path of PATH_MAX (4096) bytes or more. A longer one is damage.
inline constexpr std::size_t kMaxIndexPathBytes = 4095;
// The paths kept from one index together: a version 4 index shares each path's start with the one
// before it, so a few bytes can stand for a long path; a real tree's paths come to a few times its
// index at most.
inline constexpr std::size_t kIndexPathsPerIndexByte = 8;
inline constexpr std::size_t kMaxIndexPathsBytes = 256 * 1024 * 1024;

// Why a read stopped: its bytes are not an index Git would read, what it names is past the bounds
// above, or the budget's time ran out.
inline constexpr std::string_view kIndexDamaged = "unreadable index";
inline constexpr std::string_view kIndexTooLarge = "index paths too large";
inline constexpr std::string_view kIndexOutOfTime = "index read out of time";

struct IndexPaths {
  // As written in the index, in its order.
  std::vector<std::string> paths;
  // A split index names the shared index that holds the rest of its entries ("sharedindex.<hex>"
  // beside it); empty otherwise.
  std::string shared_index_hex;
};

// Index versions 2 to 4, with SHA-1 or SHA-256 names; an index that does not read whole is an error.
// With a budget, its time is checked as the entries are read (the entries are not counted).
Result<IndexPaths> read_index_gitlinks(std::string_view index, WalkBudget* budget = nullptr);

// The same for the entries of files and symbolic links: what the working tree holds for the index.
Result<IndexPaths> read_index_files(std::string_view index, WalkBudget* budget = nullptr);

// The gitlink paths alone.
Result<std::vector<std::string>> index_gitlinks(std::string_view index);

}  // namespace keldane::route_facts
