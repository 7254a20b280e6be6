// Approved-dispatch and resume commands: each consumes its challenge, then starts work.
#include <algorithm>
#include <functional>
#include <optional>
#include <variant>

#include "app/commands/answer.hpp"
#include "app/commands/approval_time.hpp"
#include "app/commands/commands.hpp"
#include "base/parallel.hpp"
#include "claude_dispatch/worker/launch.hpp"
#include "codex_dispatch/worker/launch.hpp"
#include "hermes_dispatch/hermes_start.hpp"
#include "night_coordinator/launch.hpp"
#include "planning/execution_routes.hpp"

namespace keldane::app::commands {
namespace {

template <class Environment>
using PrepareStart = std::function<Environment(const model::ApprovedDispatch&)>;
template <class Environment>
using StartRun = std::function<Result<model::DispatchReceipt>(const model::ApprovedDispatch&,
                                                               const model::ExecutionRoute&, const Environment&)>;

// Consumes the challenge under the lock; only then, without it, reloads the approved route and
// starts the run. A consumed approval stays spent whatever happens after. The route's reload reads
// the subscription's usage, a start of the tool of its own; the start's probes of the tool are
// asked beside it, so a busy machine makes the answer wait for the slower of the two, not both.
template <class Environment>
Result<std::string> start_approved_run(const CommandArgs& args, AppState& state, std::string_view route_gone,
                                       const PrepareStart<Environment>& prepare, const StartRun<Environment>& start) {
  const std::string approval_id = KELDANE_TRY(args.string("approvalId"));
  const std::string idempotency_key = KELDANE_TRY(args.string("idempotencyKey"));
  const std::string phrase = KELDANE_TRY(args.string("confirmationPhrase"));
  const model::ApprovedDispatch approved =
      KELDANE_TRY(state.approvals.with([&](approval::ApprovalRegistry& registry) -> Result<model::ApprovedDispatch> {
        auto consumed = registry.consume(approval_id, idempotency_key, phrase, approval_now());
        if (!consumed) return fail(std::string(approval::display_text(consumed.error())));
        return std::move(*consumed);
      }));
  model::ExecutionRouteInventory inventory;
  std::optional<Environment> environment;
  for_each_index(2, 2, [&](std::size_t index) {
    if (index == 0) {
      inventory = execution_routes::load_exact_route_inventory(approved.draft.route_id);
    } else {
      environment = prepare(approved);
    }
  });
  const auto route = std::ranges::find(inventory.routes, approved.draft.route_id, &model::ExecutionRoute::id);
  if (route == inventory.routes.end()) return fail(std::string(route_gone));
  return answer(start(approved, *route, *environment));
}

}  // namespace

Result<std::string> dispatch_approved_hermes(const CommandArgs& args, AppState& state) {
  // Hermes is asked step by step as the task is made: there is nothing to ask ahead.
  return start_approved_run<std::monostate>(
      args, state, "승인한 Hermes 실행 경로를 더 이상 찾지 못했습니다.",
      [](const model::ApprovedDispatch&) { return std::monostate{}; },
      [](const model::ApprovedDispatch& approved, const model::ExecutionRoute& route, const std::monostate&) {
        return dispatch::execute_approved(approved, route);
      });
}

Result<std::string> dispatch_approved_codex(const CommandArgs& args, AppState& state) {
  return start_approved_run<codex_dispatch::CodexDispatchEnvironment>(
      args, state, "승인한 Codex 실행 경로를 더 이상 찾지 못했습니다.",
      [](const model::ApprovedDispatch& approved) {
        const auto sources = execution_routes::RouteSources::local();
        return codex_dispatch::start_environment(approved.draft, sources.codex, sources.codex_auth);
      },
      [](const model::ApprovedDispatch& approved, const model::ExecutionRoute& route,
         const codex_dispatch::CodexDispatchEnvironment& environment) {
        return codex_dispatch::worker::execute_approved(approved, route, environment);
      });
}

Result<std::string> dispatch_approved_claude(const CommandArgs& args, AppState& state) {
  return start_approved_run<claude_dispatch::ClaudeDispatchEnvironment>(
      args, state, "승인한 Claude 실행 경로를 더 이상 찾지 못했습니다.",
      [](const model::ApprovedDispatch& approved) {
        return claude_dispatch::local_environment(approved.draft, execution_routes::RouteSources::local(),
                                                  dispatch::ProbeWait::start);
      },
      [](const model::ApprovedDispatch& approved, const model::ExecutionRoute& route,
         const claude_dispatch::ClaudeDispatchEnvironment& environment) {
        return claude_dispatch::worker::execute_approved(approved, route, environment);
      });
}

// The whole night runs in its own coordinator process; the approval stays spent whatever happens.
Result<std::string> dispatch_approved_portfolio(const CommandArgs& args, AppState& state) {
  const std::string approval_id = KELDANE_TRY(args.string("approvalId"));
  const std::string idempotency_key = KELDANE_TRY(args.string("idempotencyKey"));
  const std::string phrase = KELDANE_TRY(args.string("confirmationPhrase"));
  auto portfolio = KELDANE_TRY(
      state.approvals.with([&](approval::ApprovalRegistry& registry) -> Result<approval::ApprovedPortfolio> {
        auto consumed = registry.consume_portfolio(approval_id, idempotency_key, phrase, approval_now());
        if (!consumed) return fail(std::string(approval::display_text(consumed.error())));
        return std::move(*consumed);
      }));
  return answer(night_coordinator::execute(std::move(portfolio), approval_id));
}

Result<std::string> resume_approved_night_plan(const CommandArgs& args, AppState& state) {
  const std::string challenge_id = KELDANE_TRY(args.string("challengeId"));
  const std::string plan_id = KELDANE_TRY(args.string("planId"));
  const std::string phrase = KELDANE_TRY(args.string("confirmationPhrase"));
  const std::string resumed = KELDANE_TRY(state.recoveries.with([&](night_coordinator::RecoveryRegistry& registry) {
    return registry.consume(challenge_id, plan_id, phrase, approval_now());
  }));
  return answer(night_coordinator::launch_worker(resumed, challenge_id, night_coordinator::CoordinatorWorkerMode::resume));
}

}  // namespace keldane::app::commands
