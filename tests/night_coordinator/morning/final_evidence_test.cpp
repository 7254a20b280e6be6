#include "night_coordinator/morning/final_evidence.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/plan_fixture.hpp"
#include "night_coordinator/worker/night_fixture.hpp"
#include "night_coordinator/workspace_evidence/evidence.hpp"
#include "support/temp_dir.hpp"

namespace keldane::night_coordinator::morning {
namespace {

using test_support::instant;

// Runs Git as the real runner does, counting the runs.
struct CountingGit : workspace_evidence::GitRunner {
  Result<std::string> run(const std::filesystem::path& dir, std::span<const std::string_view> args) override {
    ++runs;
    return GitRunner::run(dir, args);
  }
  int runs = 0;
};

// The coordinator died while a run was open, and the route's record shows the run has ended.
// While another holder keeps the plan's lease, the brief leaves the final snapshot to it and runs
// no Git at all; once the lease is free, the snapshot is taken and written.
TEST(FinalEvidenceTest, NoGitRunsWhileTheCoordinatorLeaseIsHeld) {
  keldane::testing::TempDir dir;
  test_support::use_data_home(dir.path());
  const auto workspace = test_support::make_repository(dir.path() / "w");
  const auto night = instant("2026-12-14T23:00:00Z");
  auto plan = test_support::sample_plan();
  plan.state = "running";
  plan.lanes.resize(1);
  plan.lanes[0].items.resize(1);
  auto& run = plan.lanes[0].items[0];
  run.approved.dispatch.draft.workspace = workspace;
  run.state = CoordinatorItemState::running;
  run.started_at = night;
  run.workspace_baseline = workspace_evidence::capture(workspace, night);
  ASSERT_TRUE(ledger::claim(plan));
  std::ofstream(std::filesystem::path(workspace) / "fix.txt") << "done\n";
  Observation ended;
  ended.record.emplace();
  ended.record->status = "done";

  CountingGit git;
  const workspace_evidence::ScopedGitRunner counted(git);
  const auto morning = instant("2026-12-15T07:00:00Z");
  {
    const auto lease = ledger::acquire_lease(plan.idempotency_key);
    ASSERT_TRUE(lease);
    auto seen = plan;
    settle_final_evidence(seen, {ended}, morning);
    EXPECT_EQ(git.runs, 0) << "no snapshot is taken for a plan another holder keeps";
    EXPECT_EQ(seen, plan);
    EXPECT_EQ(ledger::load(plan.idempotency_key).value(), plan);
  }

  auto seen = plan;
  settle_final_evidence(seen, {ended}, morning);
  EXPECT_GT(git.runs, 0) << "the count sees the runs of a snapshot";
  ASSERT_TRUE(seen.lanes[0].items[0].workspace_final);
  EXPECT_EQ(ledger::load(plan.idempotency_key)->lanes[0].items[0].workspace_final,
            seen.lanes[0].items[0].workspace_final);
}

}  // namespace
}  // namespace keldane::night_coordinator::morning
