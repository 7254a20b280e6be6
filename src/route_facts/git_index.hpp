#pragma once

// The paths a Git index file names, its gitlinks (submodules) or its files, read by the app itself:
// Git is never run over a workspace to learn them.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace keldane::route_facts {

struct IndexPaths {
  // As written in the index, in its order.
  std::vector<std::string> paths;
  // A split index names the shared index that holds the rest of its entries ("sharedindex.<hex>"
  // beside it); empty otherwise.
  std::string shared_index_hex;
};

// Index versions 2 to 4, with SHA-1 or SHA-256 names; an index that does not read whole is an error.
Result<IndexPaths> read_index_gitlinks(std::string_view index);

// The same for the entries of files and symbolic links: what the working tree holds for the index.
Result<IndexPaths> read_index_files(std::string_view index);

// The gitlink paths alone.
Result<std::vector<std::string>> index_gitlinks(std::string_view index);

}  // namespace keldane::route_facts
