#pragma once

// One bound for every walk over one workspace: the folders of the Git layout, the indexes and
// pointers it follows and the evidence's listing of nested repositories all draw on the same
// count of folders, entries and time, so that no layout a run leaves behind makes them go on.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace keldane::route_facts {

// A warm walk of 17,000 folders takes half a second and a cold one twelve.
struct GitWalkBound {
  std::size_t folders = 10'000;
  std::size_t entries = 200'000;
  std::chrono::milliseconds time{3'000};
};

enum class WalkLimit { folders, entries, time };

class WalkBudget {
 public:
  explicit WalkBudget(GitWalkBound bound = {});

  // One more folder opened, one more entry looked at. False once any bound is met, and ever after.
  bool take_folder();
  bool take_entry();
  // Only the clock, for a long read inside one entry: false once any bound is met, and ever after.
  bool still_in_time();

  std::optional<WalkLimit> met() const { return met_; }
  // Which bound was met, for the user: "폴더 10000개", "항목 200000개" or "3초".
  std::string met_text() const;

 private:
  bool out_of_time();

  GitWalkBound bound_;
  std::chrono::steady_clock::time_point started_;
  std::size_t folders_ = 0;
  std::size_t entries_ = 0;
  std::optional<WalkLimit> met_;
};

}  // namespace keldane::route_facts
