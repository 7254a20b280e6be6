#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "model/json/json.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/morning/brief.hpp"
#include "night_coordinator/plan_fixture.hpp"
#include "night_coordinator/worker/night_fixture.hpp"
#include "night_coordinator/worker/tick.hpp"
#include "support/git.hpp"
#include "support/git_fixture.hpp"
#include "support/run_leaves.hpp"
#include "support/temp_dir.hpp"

// Nights through the worker's ticks and the morning brief, on both routes, where a run leaves what
// a look at tracked files alone would miss: ignored files added or changed, a module hidden by an
// ignore line, a folder replaced by a link out of the workspace, a large file rewritten with its
// time put back. The morning names each, and the capture reads nothing outside the workspace.
namespace keldane::night_coordinator::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::instant;
using Change = model::WorkspaceFileChange;

using test_support::git_ok;
using test_support::route_name;
using test_support::write_text;

using test_support::overwrite_keeping_time;
using test_support::OpenWatch;

struct Row {
  const char* name;
  void (*before)(const fs::path& w, const fs::path& outside);
  void (*run)(const fs::path& w, const fs::path& outside);
  std::vector<Change> named;
};

TEST(RunLeavesNightTest, TheMorningNamesWhatARunLeftAndNothingOutsideIsRead) {
  const Row rows[] = {
      {"ignored files changed and added, a module hidden by an ignore line",
       [](const fs::path& w, const fs::path&) {
         std::ofstream(w / ".gitignore") << "build/\n*.log\n";
         git_ok(w, {"add", ".gitignore"});
         git_ok(w, {"-c", "user.name=u", "-c", "user.email=u@example.invalid", "commit", "-q", "-m", "ignore"});
         write_text(w / "build/cache.txt", "cache\n");
       },
       [](const fs::path& w, const fs::path&) {
         write_text(w / "build/cache.txt", "the run's\n");
         write_text(w / "build/run.sh", "#!/bin/sh\n");
         write_text(w / "new.log", "x\n");
         std::ofstream(w / ".gitignore", std::ios::app) << "nbstripout.py\n";
         write_text(w / "nbstripout.py", "import os\n");
       },
       {{".gitignore", std::nullopt, ".M", "modified"},
        {"build/cache.txt", "!!", "!!", "modified"},
        {"build/run.sh", std::nullopt, "!!", "added"},
        {"nbstripout.py", std::nullopt, "!!", "added"},
        {"new.log", std::nullopt, "!!", "added"}}},
      {"a folder made a link to a folder outside",
       [](const fs::path& w, const fs::path&) { write_text(w / "p/id_rsa", "mine\n"); },
       [](const fs::path& w, const fs::path& outside) {
         fs::remove_all(w / "p");
         fs::create_directory_symlink(outside, w / "p");
       },
       {{"p", std::nullopt, "??", "added"}, {"p/id_rsa", "??", std::nullopt, "replaced_by_link"}}},
      {"a large file rewritten in place with its time put back",
       [](const fs::path& w, const fs::path&) {
         write_text(w / "data.bin", std::string(20 * 1024 * 1024, 'd'));
         git_ok(w, {"add", "data.bin"});
         git_ok(w, {"-c", "user.name=u", "-c", "user.email=u@example.invalid", "commit", "-q", "-m", "data"});
         overwrite_keeping_time(w / "data.bin", "USER", 4096);
       },
       [](const fs::path& w, const fs::path&) { overwrite_keeping_time(w / "data.bin", "RUN!", 4096); },
       {{"data.bin", ".M", ".M", "modified"}}},
      {"a folder made a link to /proc/self",
       [](const fs::path& w, const fs::path&) { write_text(w / "p/pagemap", "mine\n"); },
       [](const fs::path& w, const fs::path&) {
         fs::rename(w / "p", w / "p.old");
         fs::create_directory_symlink("/proc/self", w / "p");
       },
       {{"p", std::nullopt, "??", "added"},
        {"p.old/pagemap", std::nullopt, "??", "added"},
        {"p/pagemap", "??", std::nullopt, "replaced_by_link"}}},
  };
  for (const auto route : test_support::kNightRoutes)
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " (" + route_name(route) + ")");
    keldane::testing::TempDir dir;
    test_support::use_data_home(dir.path() / "data");
    const auto root = fs::canonical(dir.path());
    const auto w = fs::path(test_support::make_repository(root / "w"));
    // Outside the workspace: a pipe that no reader may open and a key that must not be read.
    fs::create_directories(root / "outside");
    write_text(root / "outside/id_rsa", "secret\n");
    ASSERT_EQ(::mkfifo((root / "outside/pipe").c_str(), 0600), 0);
    row.before(w, root / "outside");

    auto plan = test_support::sample_plan("kdl-portfolio-00000000000000000091", instant("2026-12-14T22:00:00Z"), 8);
    plan.state = "running";
    plan.lanes.resize(1);
    if (route == model::Provider::codex) plan.lanes[0].capacity_pool = model::CapacityPool::codex_subscription;
    auto item = test_support::pending_item("a", 0, 2, route);
    item.approved.dispatch.draft.workspace = w.string();
    test_support::FakeNight night;
    night.route("route-a", route);
    plan.lanes[0].items = {item};
    ASSERT_TRUE(ledger::claim(plan));
    const auto approved = instant("2026-12-14T22:00:00Z");
    const auto tick_at = [&](std::chrono::nanoseconds offset) {
      night.clock.set_wall(approved + offset);
      const auto outcomes = tick(plan, approved + offset, night.services());
      ASSERT_TRUE(outcomes) << outcomes.error();
    };
    tick_at(0s);
    ASSERT_EQ(night.started, (std::vector<std::string>{"a"}));
    ASSERT_TRUE(plan.lanes[0].items[0].workspace_baseline);
    ASSERT_TRUE(plan.lanes[0].items[0].workspace_baseline->status_observed);
    night.record_status["kdl-test-a"] = "running";
    row.run(w, root / "outside");
    night.record_status["kdl-test-a"] = "done";
    {
      const OpenWatch watch(root / "outside");
      tick_at(1h);
      EXPECT_FALSE(watch.opened()) << "nothing outside the workspace is opened";
    }
    ASSERT_TRUE(plan.lanes[0].items[0].workspace_final);

    const auto brief = morning::load(night.run_records(), approved + 9h);
    ASSERT_TRUE(brief) << brief.error();
    const auto found = std::ranges::find(brief->items, std::string("a"), &model::MorningBriefItem::draft_id);
    ASSERT_NE(found, brief->items.end());
    ASSERT_TRUE(found->workspace_evidence);
    EXPECT_EQ(found->workspace_evidence->state, model::WorkspaceEvidenceState::changed);
    EXPECT_EQ(found->workspace_evidence->changed_files, row.named) << json::to_pretty(*found->workspace_evidence);
  }
}

}  // namespace
}  // namespace keldane::night_coordinator::worker
