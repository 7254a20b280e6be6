#pragma once

// What the app keeps and runs, which no night run's workspace may hold: a run there could rewrite
// the launcher the next item starts outside any box, or move the records the next baseline trusts.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keldane::dispatch {

struct AppPlaces {
  std::optional<std::filesystem::path> home;
  std::filesystem::path data;
  std::filesystem::path settings;
  // The programs the app runs for a route, and this executable itself (the night workers).
  std::vector<std::filesystem::path> programs;

  // The places of this user and this process.
  static AppPlaces local();
};

// Why a night run may not have `workspace` (canonical): it is the home or holds it, or holds the
// app's data folder, its settings folder or a program it runs, named. Absent when it holds none.
std::optional<std::string> app_places_refusal(const std::filesystem::path& workspace, const AppPlaces& places);

}  // namespace keldane::dispatch
