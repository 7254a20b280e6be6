#include "night_coordinator/worker/run.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "model/json/json.hpp"
#include "night_coordinator/ledger/plan_ledger.hpp"
#include "night_coordinator/worker/tick.hpp"

namespace keldane::night_coordinator::worker {
namespace {

using State = CoordinatorItemState;

constexpr auto kFirstTickFailed =
    "첫 공급자 점검 중 내부 오류로 자동 실행을 중단했습니다. 시작 여부가 불확실한 작업은 자동 재시도하지 않습니다: ";
constexpr auto kTickFailed =
    "coordinator 내부 오류로 자동 실행을 중단했습니다. 이미 시작한 공급자 작업은 자동 재시도하지 않습니다: ";

std::size_t open_items(const CoordinatorPlan& plan) {
  std::size_t count = 0;
  for (const auto& lane : plan.lanes) {
    count += static_cast<std::size_t>(
        std::count_if(lane.items.begin(), lane.items.end(), [](const CoordinatorItem& item) { return is_open(item.state); }));
  }
  return count;
}

// An uncertain item may still settle from its run's records until the night's deadline, and holds
// its workspace until it does: the coordinator keeps looking at it meanwhile.
bool watches_uncertain(const CoordinatorPlan& plan, platform::WallTime now) {
  if (now >= plan.deadline_at) return false;
  return std::ranges::any_of(plan.lanes, [](const CoordinatorLane& lane) {
    return std::ranges::any_of(lane.items,
                               [](const CoordinatorItem& item) { return item.state == State::uncertain && item.started_at; });
  });
}

Status check_mode(const CoordinatorPlan& plan, CoordinatorWorkerMode mode) {
  if (mode == CoordinatorWorkerMode::resume) {
    if (plan.state == "running" || plan.state == "accepted" || plan.state == "needs_attention") return {};
    return fail("이 밤 coordinator 계획은 복구할 수 있는 상태가 아닙니다.");
  }
  if (plan.state == "accepted") return {};
  return fail("밤 coordinator 계획이 이미 시작됐거나 끝났습니다.");
}

std::size_t pending_items(const CoordinatorPlan& plan) {
  std::size_t count = 0;
  for (const auto& lane : plan.lanes) {
    count += static_cast<std::size_t>(std::ranges::count(lane.items, State::pending, &CoordinatorItem::state));
  }
  return count;
}

// What the coordinator takes on: a resumed night may have nothing left to start.
std::string started_message(const CoordinatorPlan& plan) {
  const std::size_t open = open_items(plan);
  if (pending_items(plan) > 0) {
    return "밤 coordinator가 승인된 " + std::to_string(open) +
           "개 작업을 맡았습니다. 지금 가능한 각 lane부터 공급자 사전점검을 시작하고, 후속 작업은 승인된 순서와 "
           "시간에만 엽니다.";
  }
  if (open > 0) {
    return "밤 coordinator가 실행 중인 작업 " + std::to_string(open) +
           "개를 다시 맡았습니다. 새로 시작할 작업은 없고, 실행이 끝나면 공급자 기록에서 결과를 확인합니다.";
  }
  return "밤 coordinator가 계획을 복구했습니다. 실행 중이던 작업은 모두 이미 끝나 새로 시작할 작업이 없습니다.";
}

std::string started_reply(const CoordinatorPlan& plan, platform::WallTime now) {
  CoordinatorWorkerReply reply;
  reply.kind = "started";
  reply.result = model::PortfolioDispatchResult{platform::format_rfc3339(now), "", {}, started_message(plan)};
  return json::to_compact(reply);
}

// A failed tick ends the night: nothing more is started, and the plan says why. A plan that
// cannot be written as it stands (a clock set back makes its newest Git evidence older than its
// baseline) leaves the reason on the last plan written instead; what happened since is still in
// the routes' own records, which a resume reads again.
void stop_after(CoordinatorPlan& plan, const char* prefix, const std::string& error, const TickServices& services) {
  const auto stop = [&](CoordinatorPlan& stopped) {
    stopped.state = "needs_attention";
    stopped.error = prefix + error;
    stopped.updated_at = services.now();
    return ledger::update(stopped);
  };
  if (stop(plan)) return;
  if (auto written = ledger::load(plan.idempotency_key)) (void)stop(*written);
}

bool needs_attention(const CoordinatorPlan& plan) {
  for (const auto& lane : plan.lanes) {
    for (const auto& item : lane.items) {
      if (item.state == State::blocked || item.state == State::uncertain || item.state == State::skipped_deadline ||
          item.state == State::skipped_uncertain) {
        return true;
      }
    }
  }
  return false;
}

// The plan as it stands, if this request may start it now.
Result<CoordinatorPlan> load_startable(const CoordinatorWorkerRequest& request, platform::WallTime now) {
  auto plan = KELDANE_TRY(ledger::load(request.idempotency_key));
  KELDANE_TRY_STATUS(check_mode(plan, request.mode));
  if (now >= plan.deadline_at) return fail("승인된 수면 마감이 이미 지나 coordinator를 시작하지 않습니다.");
  return plan;
}

}  // namespace

Status run(const CoordinatorWorkerRequest& request, const TickServices& services, const RunHooks& hooks) {
  // A refusal writes nothing: the plan is checked before the lease makes its folder and file, and
  // checked again under the lease, since another coordinator may have moved it on meanwhile.
  KELDANE_TRY_STATUS(load_startable(request, services.now()));
  auto lease = ledger::acquire_lease(request.idempotency_key);
  if (!lease) return fail(std::move(lease).error());
  const auto started = services.now();
  CoordinatorPlan plan = KELDANE_TRY(load_startable(request, started));
  plan.state = "running";
  plan.worker_pid = static_cast<std::uint32_t>(::getpid());
  plan.error.reset();
  plan.updated_at = started;
  KELDANE_TRY_STATUS(ledger::update(plan));
  // A resumed night's runs may have ended while no coordinator watched: the reply tells what is
  // left once their records are read. A failure here is met again, and reported, by the tick.
  if (request.mode == CoordinatorWorkerMode::resume) (void)settle_started(plan, started, services);
  hooks.reply(started_reply(plan, started));

  if (auto first = tick(plan, started, services); !first) {
    stop_after(plan, kFirstTickFailed, first.error(), services);
    return {};
  }
  while (open_items(plan) > 0 || watches_uncertain(plan, services.now())) {
    hooks.sleep(kTickInterval);
    if (auto next = tick(plan, services.now(), services); !next) {
      stop_after(plan, kTickFailed, next.error(), services);
      return {};
    }
  }
  plan.state = needs_attention(plan) ? "needs_attention" : "completed";
  plan.updated_at = services.now();
  return ledger::update(plan);
}

Status run(const CoordinatorWorkerRequest& request, std::function<connectors::SourceContext()> source_context) {
  RunHooks hooks;
  hooks.sleep = [](std::chrono::seconds span) { std::this_thread::sleep_for(span); };
  hooks.reply = [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  return run(request, real_services(std::move(source_context)), hooks);
}

}  // namespace keldane::night_coordinator::worker
