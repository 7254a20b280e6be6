// The real coordinator process killed at each step of a start on a Hermes route (during the Git
// baseline, before the route created anything, after the route started the run but before the
// plan recorded it), then resumed the way the window resumes a night: no run starts twice, no item
// is lost, and only one coordinator holds the plan at a time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/app_state.hpp"
#include "dispatch/night_fixtures.hpp"
#include "hermes_dispatch/hermes_board.hpp"
#include "hermes_dispatch/hermes_preflight.hpp"
#include "model/json/json.hpp"
#include "model/night_plan.hpp"
#include "night_coordinator/launch.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/plan_fixture.hpp"
#include "night_coordinator/worker/night_fixture.hpp"
#include "planning/execution_routes.hpp"
#include "platform/process_liveness.hpp"
#include "support/call_command.hpp"
#include "support/plan_home.hpp"
#include "support/scoped_env.hpp"
#include "usage/budgets.hpp"

namespace keldane::night_coordinator {
namespace {

using namespace std::chrono_literals;
using State = CoordinatorItemState;

const std::string kPlanId = "kdl-portfolio-00000000000000000c01";
constexpr auto kHeld = "이 밤 계획은 다른 coordinator가 이미 관제하고 있어 중복 실행하지 않습니다.";
constexpr auto kResumeRefused = "현재 coordinator가 이 밤 계획을 이미 관제하고 있습니다.";
constexpr auto kWorkspaceWait = "같은 실제 작업공간에서 다른 승인 작업이 실행 중이라 공급자 종료 근거를 기다립니다.";
constexpr auto kNoRecord = "공급자 원장에서 정확한 시작 증거를 찾지 못해 자동 재시도하지 않음";

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls until `done` holds; the waits here are for other processes, so they are generous.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Of every thread: a child started from a worker thread is listed under that thread.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::istringstream list(
        platform::read_process_file(pid, "task/" + task.path().filename().string() + "/children").value_or(""));
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

// The app's Git runs in a box: the box's own processes stand between the coordinator and Git.
std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> next = {pid};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    for (const pid_t child : children_of(parent)) {
      found.push_back(child);
      next.push_back(child);
    }
  }
  return found;
}

std::vector<std::string> argv_of(pid_t pid) {
  const std::string raw = platform::read_process_file(pid, "cmdline").value_or("");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < raw.size();) {
    const auto end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// Asleep in open() of a FIFO that has no writer. Kernels without symbol names in wchan still
// show the open call itself.
bool stuck_opening_a_fifo(pid_t pid) {
  const auto proc_file = [pid](std::string_view entry) { return platform::read_process_file(pid, entry).value_or(""); };
  if (proc_file("wchan") == "wait_for_partner") return true;
  const auto stat = platform::read_process_stat(pid);
  return stat && stat->state == 'S' && proc_file("syscall").starts_with("257 ");  // openat, on x86-64
}

class CoordinatorCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_data_home(home_ / "data");
    workspace_ = test_support::make_repository(home_ / "work/alpha");
    test_support::write_usage_tools(home_);  // the Grok subscription reports room left
    home_.write(".hermes/config.yaml", "model:\n  default: grok-4\n  provider: xai-oauth\n");
    home_.write(".hermes/auth.json", R"({"providers":{"xai-oauth":{}}})");
    dispatch::testing::write_fake_hermes(home_);
  }

  // Nothing of a test outlives it, nor writes into its home while that is removed.
  void TearDown() override {
    for (const pid_t pid : started_) ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([] { return ledger::lease_available(kPlanId).value_or(false); }, 60s));
  }

  // The Hermes run as the window approved it: previewed against this home's own route.
  model::ApprovedPortfolioItem hermes_run() const {
    const std::vector<model::ResourceBudget> budgets{usage::load_budget(model::Provider::grok)};
    const auto inventory = execution_routes::load(budgets, std::chrono::system_clock::now());
    const auto route = std::ranges::find(inventory.routes, std::string("hermes:default"), &model::ExecutionRoute::id);
    model::ApprovedPortfolioItem item;
    if (route == inventory.routes.end()) {
      ADD_FAILURE() << "no Hermes route";
      return item;
    }
    item.dispatch.draft = dispatch::testing::hermes_draft(workspace_);
    item.dispatch.draft.time_budget_hours = 1;
    item.dispatch.preflight = dispatch::preview_hermes(
        item.dispatch.draft, *route, dispatch::HermesDispatchEnvironment::local(workspace_.string()));
    EXPECT_EQ(item.dispatch.preflight.state, model::DispatchPreflightState::ready_for_approval)
        << json::to_compact(item.dispatch.preflight.checks);
    item.time_budget_hours = 1;
    return item;
  }

  // A night approved ten minutes ago: the Hermes run first in its lane; with a neighbour, a
  // second lane holds a Grok run in the same working copy, which no night route can start.
  void claim_plan(bool with_neighbour) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    CoordinatorPlan plan;
    plan.idempotency_key = kPlanId;
    plan.approved_at = now - 10min;
    plan.deadline_at = plan.approved_at + 8h;
    plan.updated_at = plan.approved_at;
    plan.state = "accepted";
    CoordinatorItem hermes;
    hermes.approved = hermes_run();
    plan.lanes.push_back({model::CapacityPool::grok_subscription, {hermes}});
    if (with_neighbour) {
      auto grok = test_support::pending_item("grok", 0, 1, model::Provider::grok);
      grok.approved.dispatch.draft.workspace = workspace_.string();
      grok.approved.dispatch.draft.route_id = "grok:native";
      plan.lanes.push_back({model::CapacityPool::api_credits, {grok}});
    }
    ASSERT_TRUE(ledger::claim(plan));
  }

  LaunchOptions options() const { return {std::filesystem::path(KELDANE_APP_PATH), 30s}; }

  CoordinatorPlan plan() const {
    auto loaded = ledger::load(kPlanId);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded.value_or(CoordinatorPlan{});
  }
  const CoordinatorItem& hermes(const CoordinatorPlan& plan) const { return plan.lanes.at(0).items.at(0); }

  CoordinatorPlan wait_for(const std::function<bool(const CoordinatorPlan&)>& done) {
    EXPECT_TRUE(eventually([&] {
      auto loaded = ledger::load(kPlanId);
      return loaded && done(*loaded);
    })) << "the plan never reached the expected state";
    return plan();
  }

  // Starts a coordinator of the application and gives its process id, which it wrote into the plan
  // before it answered. It may have finished the night already.
  pid_t launch(const std::function<Result<model::PortfolioDispatchResult>()>& start) {
    const auto before = plan().worker_pid;
    const auto started = start();
    EXPECT_TRUE(started) << started.error();
    const auto taken = wait_for([&](const CoordinatorPlan& p) { return p.worker_pid && p.worker_pid != before; });
    const auto pid = static_cast<pid_t>(taken.worker_pid.value_or(0));
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  pid_t start_night() {
    return launch([&] { return launch_worker(kPlanId, "approval-1", CoordinatorWorkerMode::initial, options()); });
  }

  // What the window does: it shows the resume challenge, the user types its phrase, and a new
  // coordinator takes the night. The command itself would start this test executable; the night is
  // taken by the application's own instead, through the same registry and launcher.
  pid_t resume_night() {
    return launch([&]() -> Result<model::PortfolioDispatchResult> {
      const auto shown = test_support::call(state_, "prepare_night_plan_resume", R"({"planId":")" + kPlanId + "\"}");
      if (!shown) return fail(shown.error());
      const auto challenge = json::read_text<model::NightPlanResumeChallenge>(*shown);
      if (!challenge) return fail(challenge.error());
      const auto plan_id = state_.recoveries.with([&](RecoveryRegistry& registry) {
        const auto now = std::chrono::system_clock::now();
        return registry.consume(challenge->id, kPlanId, challenge->confirmation_phrase, now);
      });
      if (!plan_id) return fail(plan_id.error());
      return launch_worker(*plan_id, challenge->id, CoordinatorWorkerMode::resume, options());
    });
  }

  // SIGKILL, as a crash would end it; done once its lease is free again. The child it was waiting
  // on is still alive then, so the lease must not have passed on to it.
  void kill_coordinator(pid_t pid) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([] { return ledger::lease_available(kPlanId).value_or(false); }));
  }

  // The fake hermes call that stands still, once it says so.
  pid_t held_hermes() {
    const auto marker = home_ / "hermes-held";
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); })) << "hermes never reached its hold";
    const pid_t pid = static_cast<pid_t>(std::atoi(read_file(marker).c_str()));
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // While one coordinator runs the plan, neither a second coordinator nor a resume gets it.
  void expect_only_one_coordinator() {
    const auto second = launch_worker(kPlanId, "approval-2", CoordinatorWorkerMode::resume, options());
    if (second) {
      ADD_FAILURE() << "a second coordinator took the plan";
      if (const auto pid = plan().worker_pid) started_.push_back(static_cast<pid_t>(*pid));
    } else {
      EXPECT_EQ(second.error(), kHeld);
    }
    const auto challenge = test_support::call(state_, "prepare_night_plan_resume", R"({"planId":")" + kPlanId + "\"}");
    ASSERT_FALSE(challenge) << *challenge;
    EXPECT_EQ(challenge.error(), kResumeRefused);
  }

  void hold_hermes(std::string_view step) const {
    home_.write("hermes-scenario.json", R"({"hold":")" + std::string(step) + "\"}");
  }

  std::size_t hermes_calls() const { return dispatch::testing::line_count(home_ / "hermes-calls.log"); }
  std::size_t hermes_workers() const { return dispatch::testing::line_count(home_ / "hermes-workers.log"); }
  std::int64_t hermes_tasks() const {
    const auto database = dispatch::testing::board_database(home_);
    if (!std::filesystem::exists(database)) return 0;
    auto db = connectors::open_read_only_sqlite(database);
    EXPECT_TRUE(db);
    auto count = connectors::SqliteStatement::prepare(db->get(), "SELECT COUNT(*) FROM tasks");
    EXPECT_TRUE(count && count->step().value_or(false));
    return count->integer(0).value_or(-1);
  }

  test_support::FixtureHome home_;
  test_support::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  std::filesystem::path workspace_;
  app::AppState state_{fail("no store")};
  std::vector<pid_t> started_;  // killed at the end, whatever the test did
};

// The Git baseline of the start hangs (the index is a FIFO nobody writes): the coordinator dies in
// it, before the plan said anything about the start. The resumed night starts the run once.
TEST_F(CoordinatorCrashTest, KilledDuringTheGitBaselineTheResumedNightStartsTheRunOnce) {
  claim_plan(false);
  const auto index = workspace_ / ".git/index";
  std::filesystem::rename(index, workspace_ / ".git/index.kept");
  ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);

  const pid_t first = start_night();
  pid_t git = 0;
  ASSERT_TRUE(eventually([&] {
    for (const pid_t child : descendants_of(first)) {
      const auto args = argv_of(child);
      const bool is_git = !args.empty() && args[0] == "/usr/bin/git";
      if (is_git && stuck_opening_a_fifo(child)) git = child;
    }
    return git != 0;
  })) << "the coordinator never hung in its Git baseline";
  started_.push_back(git);
  EXPECT_EQ(hermes(plan()).state, State::pending) << "the start is recorded only after its baseline";
  kill_coordinator(first);
  ::kill(git, SIGKILL);
  std::filesystem::remove(index);
  std::filesystem::rename(workspace_ / ".git/index.kept", index);

  auto left = plan();
  EXPECT_EQ(left.state, "running");
  EXPECT_EQ(hermes(left).state, State::pending);
  EXPECT_FALSE(hermes(left).workspace_baseline);
  EXPECT_EQ(hermes_calls(), 0u);

  resume_night();
  const auto resumed = wait_for([&](const CoordinatorPlan& p) {
    return hermes(p).state != State::pending && hermes(p).state != State::starting;
  });
  const auto& item = hermes(resumed);
  EXPECT_EQ(item.state, State::running) << item.error.value_or("");
  ASSERT_TRUE(item.receipt);
  EXPECT_EQ(item.receipt->state, model::DispatchReceiptState::started);
  ASSERT_TRUE(item.workspace_baseline);
  EXPECT_TRUE(item.workspace_baseline->status_observed) << "the baseline is whole once the repository is";
  EXPECT_FALSE(item.workspace_baseline->warning);
  EXPECT_EQ(hermes_tasks(), 1);
  EXPECT_EQ(hermes_workers(), 1u);
  expect_only_one_coordinator();
}

// The route is still preparing its board when the coordinator dies: the plan says "starting" and
// nothing exists outside. A resume never starts the run again; once the start is older than the
// record grace, the item is uncertain and its lane stops, and the coordinator stays to watch it.
TEST_F(CoordinatorCrashTest, KilledBeforeTheRouteCreatedTheRunTheItemIsNeverStartedAgain) {
  claim_plan(true);
  hold_hermes("ensure_board");
  const pid_t first = start_night();
  const pid_t fake = held_hermes();
  const auto left = plan();
  EXPECT_EQ(hermes(left).state, State::starting);
  ASSERT_TRUE(hermes(left).started_at);
  EXPECT_TRUE(hermes(left).workspace_baseline);
  kill_coordinator(first);
  ::kill(fake, SIGKILL);
  std::filesystem::remove(home_ / "hermes-scenario.json");  // a second start would now go through
  EXPECT_EQ(hermes_tasks(), 0);

  // Within the grace the item waits for its record, and keeps its working copy from the neighbour.
  const pid_t second = resume_night();
  auto waited = wait_for([](const CoordinatorPlan& p) { return p.lanes.at(1).items.at(0).waiting_reason.has_value(); });
  EXPECT_EQ(waited.lanes[1].items[0].waiting_reason, kWorkspaceWait);
  EXPECT_EQ(waited.lanes[1].items[0].state, State::pending);
  EXPECT_EQ(hermes(waited).state, State::starting);
  EXPECT_EQ(hermes(waited).started_at, hermes(left).started_at);
  expect_only_one_coordinator();
  kill_coordinator(second);

  // The dead coordinators left a start older than the grace.
  auto aged = plan();
  aged.lanes[0].items[0].started_at = *hermes(left).started_at - 121s;
  ASSERT_TRUE(ledger::update(aged));
  resume_night();
  const auto ended = wait_for([&](const CoordinatorPlan& p) {
    return hermes(p).state == State::uncertain && !is_open(p.lanes.at(1).items.at(0).state);
  });
  EXPECT_EQ(ended.state, "running") << "its run may still appear before the deadline";
  EXPECT_EQ(hermes(ended).error, kNoRecord);
  EXPECT_TRUE(hermes(ended).workspace_final);
  EXPECT_EQ(ended.lanes[1].items[0].state, State::blocked) << "the neighbour had its own turn";
  EXPECT_EQ(ended.lanes[1].items[0].error, "grok 실행 어댑터는 승인된 밤 계획을 지원하지 않습니다.");
  EXPECT_EQ(hermes_calls(), 1u) << "only the call that was killed";
  EXPECT_EQ(hermes_tasks(), 0);
}

// The route has started the run but the coordinator dies before the plan records the receipt.
// The resumed night learns the run from the route's own board, and carries it to its end.
TEST_F(CoordinatorCrashTest, KilledBetweenStartAndRecordTheRunIsTakenFromTheRoute) {
  claim_plan(false);
  hold_hermes("dispatch");
  const pid_t first = start_night();
  const pid_t fake = held_hermes();
  const auto left = plan();
  EXPECT_EQ(hermes(left).state, State::starting);
  EXPECT_FALSE(hermes(left).receipt);
  kill_coordinator(first);
  ::kill(fake, SIGKILL);
  EXPECT_EQ(hermes_tasks(), 1);
  EXPECT_EQ(hermes_workers(), 1u);

  resume_night();
  const auto resumed = wait_for([&](const CoordinatorPlan& p) { return hermes(p).state != State::starting; });
  EXPECT_EQ(hermes(resumed).state, State::running) << hermes(resumed).error.value_or("");
  EXPECT_EQ(hermes(resumed).started_at, hermes(left).started_at);
  EXPECT_FALSE(hermes(resumed).receipt) << "the lost answer is not made up";
  expect_only_one_coordinator();

  test_support::run_sql(dispatch::testing::board_database(home_), "UPDATE tasks SET status = 'done'");
  const auto ended = wait_for([](const CoordinatorPlan& p) { return p.state == "completed"; });
  EXPECT_EQ(hermes(ended).state, State::completed);
  EXPECT_TRUE(hermes(ended).workspace_final);
  EXPECT_EQ(hermes_calls(), 3u) << "ensure_board, create_task, dispatch_one: once each";
  EXPECT_EQ(hermes_tasks(), 1);
  EXPECT_EQ(hermes_workers(), 1u);
}

}  // namespace
}  // namespace keldane::night_coordinator
