#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "night_coordinator/workspace_evidence/evidence.hpp"

namespace keldane::test_support {

// Counts the Git runs of the evidence while it is in place, and runs them as the real runner does.
class CountingGitRunner : public night_coordinator::workspace_evidence::GitRunner {
 public:
  Result<std::vector<Result<std::string>>> run(std::span<const std::filesystem::path> reads,
                                               const std::filesystem::path& dir,
                                               std::span<const std::vector<std::string>> commands) override {
    runs += static_cast<int>(commands.size());
    return GitRunner::run(reads, dir, commands);
  }
  int runs = 0;
};

}  // namespace keldane::test_support
