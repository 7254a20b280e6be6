#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace keldane::usage {

// Where the usage readers look for their tools and their cache, which clock they read and how
// long they wait. The application takes it from its own environment; tests point it at a fixture
// home, fake programs, a manual clock and a short wait.
struct Context {
  std::optional<std::filesystem::path> home;
  // The fixed install folders, searched before the search path.
  std::vector<std::string> program_dirs;
  std::optional<std::string> search_path;  // a PATH value; only its absolute entries are searched
  std::optional<std::filesystem::path> cache_file;
  const platform::Clock* clock = &platform::system_clock();
  // How long an exchange waits for its tool.
  platform::Duration reply_limit = std::chrono::seconds(30);

  // HOME, PATH and the data folder of this process, read afresh, with the real clock; the fixed
  // folders are ~/.local/bin, /usr/local/bin and /usr/bin.
  static Context from_environment();
};

// Where a tool named `name` is looked for, in order: the fixed folders, then the absolute entries
// of the search path.
std::vector<std::string> program_candidates(std::string_view name, const Context& context);

}  // namespace keldane::usage
