// Anyone who can write a tool's folder can leave a FIFO, socket, device node, folder or link where a
// reader expects the tool's store, its log, its index or a transcript. Every command that reads it
// answers at once: the file is refused by its name, or the source is marked as not readable.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "model/json/json.hpp"
#include "support/invoke.hpp"
#include "support/six_stores.hpp"
#include "support/special_files.hpp"

namespace keldane::connectors {
namespace {

using test_support::SpecialFile;

struct Place {
  std::string_view name;
  std::string_view relative;
  bool store_file;  // the Codex store's own file, which the Codex source names or gives up on
};

constexpr Place kPlaces[] = {
    {"the store", ".codex/state_5.sqlite", true},
    {"its log", ".codex/state_5.sqlite-wal", true},
    {"its index", ".codex/state_5.sqlite-shm", true},
    {"a Codex rollout", ".codex/sessions/2026/01/02/rollout-2026-01-02T10-00-00-019a0000-aaaa-7bbb-8ccc-000000000001.jsonl",
     false},
    {"a Claude transcript", ".claude/projects/-work-app/5c1a0000-0000-4000-8000-00000000c1a0.jsonl", false},
};

TEST(SpecialToolFilesTest, NoSpecialFileInAToolsFolderHoldsACommand) {
  const auto now = std::chrono::system_clock::now();
  for (const Place& place : kPlaces) {
    for (const SpecialFile kind : test_support::kSpecialFiles) {
      SCOPED_TRACE(std::string(test_support::name_of(kind)) + " as " + std::string(place.name));
      test_support::FixtureHome home;
      test_support::write_six_stores(home, test_support::Clock{now});
      // A log store, as Codex keeps it: SQLite opens its log and index.
      test_support::run_sql(home / ".codex/state_5.sqlite", "PRAGMA journal_mode=WAL;");
      // A link at the store's own name is followed on purpose (a user may keep the store elsewhere).
      if (kind == SpecialFile::Link && place.relative == ".codex/state_5.sqlite") continue;
      const auto path = home / place.relative;
      if (!test_support::make_special_file(path, kind)) {
        ASSERT_TRUE(kind == SpecialFile::Device && ::geteuid() != 0) << "cannot make it";
        continue;
      }
      for (const char* command : {"load_snapshot", "load_night_run_history"}) {
        SCOPED_TRACE(command);
        const auto started = std::chrono::steady_clock::now();
        const auto result = keldane::testing::invoke_command(home.path(), command, "{}");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        ASSERT_EQ(result.status.code, 0) << result.err;
        if (std::string_view(command) != "load_snapshot" || !place.store_file) continue;
        const auto snapshot = json::read_text<json::Value>(result.out);
        ASSERT_TRUE(snapshot) << snapshot.error();
        const json::Value& codex = (*snapshot)["providers"][0];
        ASSERT_EQ(codex["provider"], "codex");
        // Missing where the store itself is no file SQLite could read; else refused by name.
        if (codex["state"] == "missing") continue;
        EXPECT_EQ(codex["state"], "degraded") << json::to_compact(codex);
        const std::string message = codex["message"].is_string() ? codex["message"].get<std::string>() : "";
        EXPECT_NE(message.find(path.filename().string()), std::string::npos) << message;
      }
    }
  }
}

}  // namespace
}  // namespace keldane::connectors
