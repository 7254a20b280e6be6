#include "connectors/newest_sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace keldane::connectors {
namespace {

struct Kept {
  SessionTime time;
  std::size_t order = 0;
  SessionFile file;
};

constexpr std::size_t kBound = 10'000;

// Sessions with equal update times at the bound: which of them are kept is the same whatever the
// order the walk met their files in and whatever the files' modification times, those whose paths
// come first. Sessions newer than them are all kept, older ones none.
TEST(NewestSessionsTest, EqualTimesAtTheBoundKeepThoseWhosePathsComeFirst) {
  // 9,997 newer sessions, then six at one time for the last three places, then older ones.
  std::map<std::string, std::string> updated;
  for (std::size_t i = 0; i < kBound - 3; ++i) {
    updated["/s/newer-" + std::to_string(100'000 + i) + ".jsonl"] =
        "2026-03-01T10:00:00." + std::to_string(100'000 + i) + "Z";
  }
  const std::vector<std::string> tied = {"/s/tie-a.jsonl", "/s/tie-b.jsonl", "/s/tie-c.jsonl",
                                         "/s/tie-d.jsonl", "/s/tie-e.jsonl", "/s/tie-f.jsonl"};
  // Offsets other than +00:00 name the same instant.
  const std::vector<std::string> tied_times = {"2026-02-01T00:00:00Z",      "2026-02-01T09:00:00+09:00",
                                               "2026-02-01T00:00:00Z",      "2026-01-31T19:00:00-05:00",
                                               "2026-02-01T00:00:00.000Z", "2026-02-01T00:00:00Z"};
  for (std::size_t i = 0; i < tied.size(); ++i) updated[tied[i]] = tied_times[i];
  for (int i = 0; i < 5; ++i) updated["/s/older-" + std::to_string(i) + ".jsonl"] = "2026-01-01T00:00:00Z";

  struct Walk {
    std::string_view name;
    std::function<void(std::vector<std::string>&)> order;
    // The tied files' modification times, by their place in `tied` (none: cannot be read).
    std::vector<std::optional<std::int64_t>> tied_written;
  };
  const std::int64_t day = 24 * 60 * 60;
  const std::int64_t february = 1'769'904'000;  // 2026-02-01T00:00:00Z
  const Walk walks[] = {
      {"paths in order, the same file times", [](auto&) {}, std::vector<std::optional<std::int64_t>>(6, february)},
      {"paths reversed, later files written later", [](auto& paths) { std::ranges::reverse(paths); },
       {february, february + 1, february + 2, february + 3, february + 4, february + 5}},
      {"paths reversed, earlier files written later", [](auto& paths) { std::ranges::reverse(paths); },
       {february + 5, february + 4, february + 3, february + 2, february + 1, february}},
      {"shuffled, some times unreadable",
       [](auto& paths) {
         std::mt19937 random(7);
         std::ranges::shuffle(paths, random);
       },
       {std::nullopt, february + day, std::nullopt, february, february + 2 * day, std::nullopt}},
  };
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.name);
    std::vector<std::string> paths;
    for (const auto& [path, time] : updated) paths.push_back(path);
    walk.order(paths);
    std::vector<SessionFile> files;
    for (const std::string& path : paths) {
      std::optional<std::int64_t> written = february + 40 * day;
      if (path.starts_with("/s/older-")) written = february - 31 * day;
      if (const auto tie = std::ranges::find(tied, path); tie != tied.end()) {
        written = walk.tied_written[static_cast<std::size_t>(tie - tied.begin())];
      }
      files.push_back({path, files.size(), written});
    }
    const auto newest = read_newest_sessions<Kept>(
        std::move(files), kBound, [&](const std::string& path) { return updated.at(path); },
        [](std::size_t order, SessionFile& file, const std::string& time) -> std::optional<Kept> {
          return Kept{SessionTime::of(time), order, std::move(file)};
        });
    ASSERT_EQ(newest.kept.size(), kBound);
    EXPECT_EQ(newest.left_out, 8u);
    std::set<std::string> kept_ties;
    std::size_t newer = 0;
    for (const Kept& kept : newest.kept) {
      if (kept.file.path.starts_with("/s/tie-")) kept_ties.insert(kept.file.path);
      if (kept.file.path.starts_with("/s/newer-")) ++newer;
    }
    EXPECT_EQ(newer, kBound - 3);
    EXPECT_EQ(kept_ties, (std::set<std::string>{"/s/tie-a.jsonl", "/s/tie-b.jsonl", "/s/tie-c.jsonl"}));
    // Kept in walk order, as the sources list them.
    EXPECT_TRUE(std::ranges::is_sorted(newest.kept, {}, [](const Kept& kept) { return kept.file.walk_order; }));
  }
}

}  // namespace
}  // namespace keldane::connectors
