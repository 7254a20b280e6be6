#include "night_coordinator/worker/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "night_coordinator/launch.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/plan_fixture.hpp"
#include "night_coordinator/worker/night_fixture.hpp"
#include "support/scoped_env.hpp"

namespace keldane::night_coordinator {
namespace {

using namespace std::chrono_literals;
using State = CoordinatorItemState;
using test_support::instant;

constexpr auto kPlanId = "kdl-portfolio-0000000000000000000a";
constexpr auto kHeld = "이 밤 계획은 다른 coordinator가 이미 관제하고 있어 중복 실행하지 않습니다.";

class CoordinatorRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_data_home(dir_.path() / "data");
    workspace_ = test_support::make_repository(dir_.path() / "w1");
  }

  // A night approved a minute ago with one item in the given lane.
  CoordinatorPlan one_item_plan(model::Provider surface, double starts_after = 0) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto plan = test_support::sample_plan(kPlanId, now - 1min, 8);
    plan.lanes.resize(1);
    plan.lanes[0].capacity_pool = model::CapacityPool::api_credits;
    plan.lanes[0].items = {test_support::pending_item("a", starts_after, 1, surface)};
    plan.lanes[0].items[0].approved.dispatch.draft.workspace = workspace_;
    night_.route("route-a", surface);
    return plan;
  }

  Status run_in_process(CoordinatorWorkerMode mode) {
    worker::RunHooks hooks;
    hooks.sleep = [this](std::chrono::seconds span) { night_.clock.advance(span); };
    hooks.reply = [this](const std::string& line) { replies_.push_back(line); };
    return worker::run({kPlanId, mode}, night_.services(), hooks);
  }

  keldane::testing::TempDir dir_;
  std::string workspace_;
  test_support::FakeNight night_;
  std::vector<std::string> replies_;
};

TEST_F(CoordinatorRunTest, RunsTheNightToItsEnd) {
  auto plan = one_item_plan(model::Provider::codex);
  ASSERT_TRUE(ledger::claim(plan));
  night_.clock.set_wall(plan.approved_at + 1min);
  night_.record_status["kdl-test-a"] = "done";
  ASSERT_TRUE(run_in_process(CoordinatorWorkerMode::initial));
  ASSERT_EQ(replies_.size(), 1u);
  const auto result = read_started_reply(replies_[0], "approval-1");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->approval_id, "approval-1");
  EXPECT_EQ(result->message,
            "밤 coordinator가 승인된 1개 작업을 맡았습니다. 지금 가능한 각 lane부터 공급자 사전점검을 시작하고, 후속 작업은 "
            "승인된 순서와 시간에만 엽니다.");
  EXPECT_TRUE(result->started_at.ends_with("+00:00"));
  const auto file = ledger::load(kPlanId);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->state, "completed");
  EXPECT_EQ(file->worker_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(file->lanes[0].items[0].state, State::completed);
  EXPECT_EQ(night_.started, (std::vector<std::string>{"a"}));

  // A finished night is neither started again nor resumed.
  EXPECT_EQ(run_in_process(CoordinatorWorkerMode::initial).error(), "밤 coordinator 계획이 이미 시작됐거나 끝났습니다.");
  EXPECT_EQ(run_in_process(CoordinatorWorkerMode::resume).error(), "이 밤 coordinator 계획은 복구할 수 있는 상태가 아닙니다.");
  EXPECT_EQ(*ledger::load(kPlanId), *file) << "a refusal writes nothing";
}

TEST_F(CoordinatorRunTest, RefusesAtTheDeadlineAndWhileAnotherHoldsThePlan) {
  auto plan = one_item_plan(model::Provider::codex);
  ASSERT_TRUE(ledger::claim(plan));
  night_.clock.set_wall(plan.deadline_at);
  EXPECT_EQ(run_in_process(CoordinatorWorkerMode::initial).error(), "승인된 수면 마감이 이미 지나 coordinator를 시작하지 않습니다.");
  EXPECT_EQ(run_in_process(CoordinatorWorkerMode::resume).error(), "승인된 수면 마감이 이미 지나 coordinator를 시작하지 않습니다.");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ledger::root()), {}), 1) << "a refusal writes no lease";
  night_.clock.set_wall(plan.approved_at + 1min);
  {
    auto lease = ledger::acquire_lease(kPlanId);
    ASSERT_TRUE(lease);
    EXPECT_EQ(run_in_process(CoordinatorWorkerMode::initial).error(), kHeld);
  }
  EXPECT_EQ(ledger::load(kPlanId)->state, "accepted");
  EXPECT_TRUE(replies_.empty());
}

TEST_F(CoordinatorRunTest, ABlockedItemEndsTheNightNeedingAttention) {
  auto plan = one_item_plan(model::Provider::codex);
  ASSERT_TRUE(ledger::claim(plan));
  night_.clock.set_wall(plan.approved_at + 1min);
  night_.start_error["a"] = "the route refused";
  ASSERT_TRUE(run_in_process(CoordinatorWorkerMode::initial));
  const auto file = ledger::load(kPlanId);
  EXPECT_EQ(file->state, "needs_attention");
  EXPECT_FALSE(file->error) << "the plan's error is left as it was";
  EXPECT_EQ(file->lanes[0].items[0].error, "the route refused");
}

// A start left uncertain keeps the coordinator watching: once the run's record says it ended, the
// item settles, the night ends, and nothing was started twice. One whose run never shows is
// watched until the deadline and no longer.
TEST_F(CoordinatorRunTest, TheCoordinatorWatchesAnUncertainStartUntilItSettles) {
  for (const bool settles : {true, false}) {
    SCOPED_TRACE(settles ? "its run ends" : "nothing of it shows");
    night_.reset();
    std::filesystem::remove_all(dir_.path() / "data");
    test_support::use_data_home(dir_.path() / "data");
    auto plan = one_item_plan(model::Provider::codex);
    ASSERT_TRUE(ledger::claim(plan));
    night_.clock.set_wall(plan.approved_at + 1min);
    night_.receipt_state["a"] = model::DispatchReceiptState::uncertain;
    int sleeps = 0;
    worker::RunHooks hooks;
    hooks.sleep = [&](std::chrono::seconds span) {
      night_.clock.advance(span);
      // A quarter-hour later the run's record says it ended.
      if (++sleeps == 60 && settles) night_.record_status["kdl-test-a"] = "done";
      // Past a few hours, a long way with nothing to see: jump to the deadline's side.
      if (sleeps == 100 && !settles) night_.clock.set_wall(plan.deadline_at - 1min);
    };
    hooks.reply = [this](const std::string& line) { replies_.push_back(line); };
    ASSERT_TRUE(worker::run({kPlanId, CoordinatorWorkerMode::initial}, night_.services(), hooks));
    const auto file = ledger::load(kPlanId);
    ASSERT_TRUE(file) << file.error();
    const auto& item = file->lanes[0].items[0];
    if (settles) {
      EXPECT_EQ(sleeps, 60) << "it ends at the tick that sees the run ended";
      EXPECT_EQ(item.state, State::completed);
      EXPECT_EQ(file->state, "completed");
    } else {
      EXPECT_GT(night_.clock.now_wall(), plan.deadline_at - 1min);
      EXPECT_EQ(item.state, State::uncertain);
      EXPECT_EQ(file->state, "needs_attention");
    }
    EXPECT_EQ(night_.started, (std::vector<std::string>{"a"}));
  }
}

// Sleeps as the loop asks, and on the given sleep moves the clock by `jump` while the route
// reports the run as `status`.
worker::RunHooks jumping_hooks(test_support::FakeNight& night, std::vector<std::string>& replies, int at_sleep,
                               std::chrono::nanoseconds jump, std::string status) {
  worker::RunHooks hooks;
  hooks.sleep = [&night, at_sleep, jump, status, sleeps = 0](std::chrono::seconds span) mutable {
    night.clock.advance(span);
    if (++sleeps != at_sleep) return;
    night.clock.set_wall(night.clock.now_wall() + jump);
    night.record_status["kdl-test-a"] = status;
  };
  hooks.reply = [&replies](const std::string& line) { replies.push_back(line); };
  return hooks;
}

// Set back an hour while a run is open, the clock would stamp the run's final Git snapshot before
// its baseline, which no plan may hold. The night stops needing attention with that reason on the
// last plan written, and once the clock has caught up a resume settles the run without starting
// it again.
TEST_F(CoordinatorRunTest, AClockSetBackStopsTheNightAndTheResumeSettlesIt) {
  auto plan = one_item_plan(model::Provider::codex);
  ASSERT_TRUE(ledger::claim(plan));
  const auto started = plan.approved_at + 1min;
  night_.clock.set_wall(started);
  ASSERT_TRUE(worker::run({kPlanId, CoordinatorWorkerMode::initial}, night_.services(),
                          jumping_hooks(night_, replies_, 2, -1h, "done")));
  auto file = ledger::load(kPlanId);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->state, "needs_attention");
  EXPECT_EQ(file->error, "coordinator 내부 오류로 자동 실행을 중단했습니다. 이미 시작한 공급자 작업은 자동 재시도하지 않습니다: "
                         "최종 작업공간 증거 시각이 실행 전 기준선보다 빠릅니다.");
  EXPECT_EQ(file->lanes[0].items[0].state, State::running) << "as last written";
  EXPECT_FALSE(file->lanes[0].items[0].workspace_final);

  night_.clock.set_wall(started + 2min);
  ASSERT_TRUE(run_in_process(CoordinatorWorkerMode::resume));
  // Its answer says what is so: the run had ended, nothing is left to start.
  const auto answer = read_started_reply(replies_.back(), "approval-2");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->message,
            "밤 coordinator가 계획을 복구했습니다. 실행 중이던 작업은 모두 이미 끝나 새로 시작할 작업이 없습니다.");
  file = ledger::load(kPlanId);
  EXPECT_EQ(file->state, "completed");
  EXPECT_FALSE(file->error);
  EXPECT_EQ(file->lanes[0].items[0].state, State::completed);
  EXPECT_TRUE(file->lanes[0].items[0].workspace_final);
  EXPECT_EQ(night_.started, (std::vector<std::string>{"a"}));
}

// A resume whose only item still runs takes it on and starts nothing; one with work still pending
// says it starts the lanes' preflights.
TEST_F(CoordinatorRunTest, AResumeSaysWhatIsLeftToDo) {
  auto plan = one_item_plan(model::Provider::codex);
  plan.lanes[0].items.push_back(test_support::pending_item("b", 2, 1, model::Provider::codex));
  plan.lanes[0].items[1].approved.dispatch.draft.workspace = workspace_;
  night_.route("route-b", model::Provider::codex);
  auto& first = plan.lanes[0].items[0];
  first.state = State::running;
  first.started_at = plan.approved_at + 1min;
  plan.state = "needs_attention";
  ASSERT_TRUE(ledger::claim(plan));
  night_.clock.set_wall(plan.approved_at + 2min);
  night_.record_status["kdl-test-a"] = "running";
  worker::RunHooks hooks;
  hooks.sleep = [this](std::chrono::seconds span) {
    night_.clock.advance(span);
    night_.record_status["kdl-test-a"] = "done";
    night_.record_status["kdl-test-b"] = "done";
  };
  hooks.reply = [this](const std::string& line) { replies_.push_back(line); };
  ASSERT_TRUE(worker::run({kPlanId, CoordinatorWorkerMode::resume}, night_.services(), hooks));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(read_started_reply(replies_[0], "x")->message,
            "밤 coordinator가 승인된 2개 작업을 맡았습니다. 지금 가능한 각 lane부터 공급자 사전점검을 시작하고, 후속 "
            "작업은 승인된 순서와 시간에만 엽니다.");

  auto left = *ledger::load(kPlanId);
  left.lanes[0].items[1].state = State::skipped_deadline;
  left.lanes[0].items[1].completed_at = left.approved_at + 3min;
  left.lanes[0].items[0].state = State::running;
  left.lanes[0].items[0].workspace_final.reset();
  left.lanes[0].items[0].completed_at.reset();
  left.state = "needs_attention";
  ASSERT_TRUE(ledger::update(left));
  night_.record_status["kdl-test-a"] = "running";
  night_.clock.set_wall(left.approved_at + 2min);
  replies_.clear();
  ASSERT_TRUE(worker::run({kPlanId, CoordinatorWorkerMode::resume}, night_.services(), hooks));
  EXPECT_EQ(read_started_reply(replies_.at(0), "x")->message,
            "밤 coordinator가 실행 중인 작업 1개를 다시 맡았습니다. 새로 시작할 작업은 없고, 실행이 끝나면 공급자 "
            "기록에서 결과를 확인합니다.");
}

// Put forward an hour, the clock passes a quarter-hour run's budget plus its half-hour grace while
// its route still says running: the run is no longer trusted to end by itself.
TEST_F(CoordinatorRunTest, AClockPutForwardOverrunsAnOpenRun) {
  auto plan = one_item_plan(model::Provider::codex);
  plan.lanes[0].items[0].approved.time_budget_hours = 0.25;
  plan.lanes[0].items[0].approved.dispatch.draft.time_budget_hours = 0.25;
  ASSERT_TRUE(ledger::claim(plan));
  night_.clock.set_wall(plan.approved_at + 1min);
  ASSERT_TRUE(worker::run({kPlanId, CoordinatorWorkerMode::initial}, night_.services(),
                          jumping_hooks(night_, replies_, 1, 1h, "running")));
  const auto file = ledger::load(kPlanId);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->state, "needs_attention");
  const auto& item = file->lanes[0].items[0];
  EXPECT_EQ(item.state, State::uncertain);
  EXPECT_EQ(item.error, "승인된 시간 예산에 30분을 더한 시각이 지나도 공급자 종료 근거가 없어 자동으로 기다리지 않음");
  EXPECT_TRUE(item.workspace_final);
  EXPECT_EQ(night_.started, (std::vector<std::string>{"a"}));
}

TEST_F(CoordinatorRunTest, RepliesOfTheWorker) {
  EXPECT_EQ(read_started_reply(R"({"kind":"error","result":null,"error":null})", "x").error(),
            "밤 coordinator가 시작 전에 중단되었습니다.");
  EXPECT_EQ(read_started_reply(R"({"kind":"error","error":"no"})", "x").error(), "no");
  EXPECT_EQ(read_started_reply("", "x").error(), "밤 coordinator 시작 영수증 형식이 올바르지 않습니다.");
  EXPECT_EQ(read_started_reply(R"({"kind":"odd"})", "x").error(), "밤 coordinator 시작 결과가 없습니다.");
  const auto odd = read_started_reply(
      R"({"kind":"odd","result":{"started_at":"t","approval_id":"","outcomes":[],"message":"m"}})" "\n", "mine");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->approval_id, "mine");
}

// The real executable in its worker mode.
class CoordinatorProcessTest : public CoordinatorRunTest {
 protected:
  void SetUp() override {
    CoordinatorRunTest::SetUp();
    home_.emplace("HOME", (dir_.path() / "home").c_str());
    std::filesystem::create_directories(dir_.path() / "home");
  }

  LaunchOptions options() const { return {std::filesystem::path(KELDANE_APP_PATH), std::chrono::seconds(30)}; }

  // Waits for the plan file to say so.
  CoordinatorPlan wait_for(const std::function<bool(const CoordinatorPlan&)>& done) {
    for (int i = 0; i < 200; ++i) {
      if (auto plan = ledger::load(kPlanId); plan && done(*plan)) return *plan;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the plan never reached the expected state";
    return *ledger::load(kPlanId);
  }

  std::optional<test_support::ScopedEnv> home_;
};

std::string run_worker_with(const std::string& input) {
  platform::ProcessSpec spec;
  spec.program = KELDANE_APP_PATH;
  spec.args = {"--night-coordinator-worker"};
  spec.stdin_mode = platform::InputMode::Bytes;
  spec.stdin_bytes = input;
  const auto ran = platform::run(spec, std::chrono::seconds(30));
  return ran ? ran->out : ran.error();
}

TEST_F(CoordinatorProcessTest, WorkerEntryRefusesBadRequests) {
  const auto error_line = [](const char* message) {
    return std::string(R"({"kind":"error","result":null,"error":")") + message + "\"}\n";
  };
  EXPECT_EQ(run_worker_with(std::string(65'537, ' ')), error_line("밤 coordinator 계약이 64KB를 넘어 거부했습니다."));
  EXPECT_EQ(run_worker_with(R"({"idempotency_key":"kdl-portfolio-0000000000000000000a","mode":"later"})"),
            error_line("밤 coordinator 계약 형식이 올바르지 않습니다."));
  EXPECT_EQ(run_worker_with(R"({"idempotency_key":"kdl-portfolio-0000000000000000000a"})"),
            error_line("밤 coordinator 계약 형식이 올바르지 않습니다."));
  EXPECT_EQ(run_worker_with(R"({"idempotency_key":"../x","mode":"initial"})"),
            error_line("밤 coordinator 계약 식별자가 올바르지 않습니다."));
  std::string padded = R"({"idempotency_key":"kdl-portfolio-0000000000000000000b","mode":"initial"})";
  padded.append(65'536 - padded.size(), ' ');
  EXPECT_EQ(run_worker_with(padded), error_line("승인된 밤 coordinator 계획을 찾지 못했습니다."))
      << "exactly 64 KiB is read and parsed";
  EXPECT_FALSE(std::filesystem::exists(ledger::root())) << "a refusal writes nothing";
}

// A night whose only item is due in an hour keeps its coordinator alive: a second one is refused,
// and after the first is killed the night is resumed by a new one.
TEST_F(CoordinatorProcessTest, OneCoordinatorPerPlanAndResumeAfterAKill) {
  auto plan = one_item_plan(model::Provider::codex, 1);
  auto started = launch_worker(kPlanId, "approval-1", CoordinatorWorkerMode::initial, options());
  EXPECT_EQ(started.error(), "승인된 밤 coordinator 계획을 찾지 못했습니다.") << "only a claimed plan runs";
  ASSERT_TRUE(ledger::claim(plan));
  started = launch_worker(kPlanId, "approval-1", CoordinatorWorkerMode::initial, options());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->approval_id, "approval-1");
  auto file = wait_for([](const CoordinatorPlan& p) -> bool { return p.state == "running" && p.worker_pid; });
  const auto first_pid = static_cast<pid_t>(*file.worker_pid);

  EXPECT_EQ(launch_worker(kPlanId, "resume-1", CoordinatorWorkerMode::resume, options()).error(), kHeld);

  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  // The lease is free once the killed worker is gone, however long a loaded machine takes.
  for (int i = 0; i < 600 && !ledger::lease_available(kPlanId).value_or(false); ++i) std::this_thread::sleep_for(50ms);
  started = launch_worker(kPlanId, "resume-2", CoordinatorWorkerMode::resume, options());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->approval_id, "resume-2");
  const auto first = static_cast<std::uint32_t>(first_pid);
  file = wait_for([first](const CoordinatorPlan& p) -> bool { return p.worker_pid && *p.worker_pid != first; });
  EXPECT_EQ(file.lanes[0].items[0].state, State::pending) << "nothing is due yet";
  ::kill(static_cast<pid_t>(*file.worker_pid), SIGKILL);
}

TEST_F(CoordinatorProcessTest, ExecuteClaimsLaunchesAndRefusesASecondNight) {
  auto plan = one_item_plan(model::Provider::grok);
  approval::ApprovedPortfolio portfolio{kPlanId, {{plan.lanes[0].capacity_pool, {plan.lanes[0].items[0].approved}}},
                                        plan.approved_at, plan.deadline_at};
  const auto started = execute(portfolio, "approval-9", options());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->approval_id, "approval-9");
  // The grok route does not exist here: the item is blocked and the night ends.
  const auto file = wait_for([](const CoordinatorPlan& p) { return p.state == "needs_attention"; });
  EXPECT_EQ(file.lanes[0].items[0].state, State::blocked);
  EXPECT_TRUE(file.lanes[0].items[0].workspace_baseline);
  EXPECT_TRUE(file.lanes[0].items[0].workspace_final);
  EXPECT_EQ(execute(portfolio, "approval-10", options()).error(), "같은 승인 계획이 이미 있어 coordinator 중복 실행을 막았습니다.");
}

// A coordinator that starts and says nothing: the launch does not wait past its reply time, says
// the night was handed over unconfirmed, and leaves the coordinator running with the plan as claimed.
TEST_F(CoordinatorProcessTest, ASilentCoordinatorIsLeftRunningUnconfirmed) {
  EXPECT_EQ(LaunchOptions{}.reply_wait, 30s);
  const auto silent = dir_.path() / "silent-coordinator";
  std::ofstream(silent) << "#!/bin/sh\nexec sleep 60\n";
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  auto plan = one_item_plan(model::Provider::codex);
  approval::ApprovedPortfolio portfolio{kPlanId, {{plan.lanes[0].capacity_pool, {plan.lanes[0].items[0].approved}}},
                                        plan.approved_at, plan.deadline_at};
  const auto started = execute(portfolio, "approval-7", {silent, 1s});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->approval_id, "approval-7");
  EXPECT_TRUE(started->outcomes.empty());
  const auto& message = started->message;
  const std::string before = "밤 계획은 원자적으로 저장했고 coordinator(pid ";
  const std::string after = ")를 시작했지만 coordinator 인수 영수증은 아직 확인하지 못했습니다. 중복 실행은 하지 않습니다.";
  ASSERT_TRUE(message.starts_with(before) && message.ends_with(after)) << message;
  const auto pid = std::stoi(message.substr(before.size(), message.size() - before.size() - after.size()));
  EXPECT_EQ(::kill(pid, 0), 0) << "the coordinator is not stopped";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(ledger::load(kPlanId)->state, "accepted");
}

TEST_F(CoordinatorProcessTest, AFailedLaunchLeavesThePlanNeedingAttention) {
  auto plan = one_item_plan(model::Provider::codex);
  approval::ApprovedPortfolio portfolio{kPlanId, {{plan.lanes[0].capacity_pool, {plan.lanes[0].items[0].approved}}},
                                        plan.approved_at, plan.deadline_at};
  auto broken = options();
  broken.executable = dir_.path() / "missing";
  const auto started = execute(portfolio, "approval-9", broken);
  ASSERT_FALSE(started);
  const auto file = ledger::load(kPlanId);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->state, "needs_attention");
  EXPECT_EQ(file->error, "coordinator 작업자를 시작하지 못해 어떤 공급자 작업도 시작하지 않았습니다: " + started.error());
}

}  // namespace
}  // namespace keldane::night_coordinator
