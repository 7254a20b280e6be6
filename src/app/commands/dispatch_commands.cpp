// Approved-dispatch and resume commands: each consumes its challenge, then starts work.
#include "app/commands/answer.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/approval_time.hpp"
#include "claude_dispatch/worker/launch.hpp"
#include "execution_routes.hpp"

namespace keldane::app::commands {
namespace {

Result<std::string> approved_dispatch(const CommandArgs& args, AppState& state, std::string_view name) {
  KELDANE_TRY(args.string("approvalId"));
  KELDANE_TRY(args.string("idempotencyKey"));
  KELDANE_TRY(args.string("confirmationPhrase"));
  return state.approvals.with([name](approval::ApprovalRegistry&) { return not_built(name); });
}

}  // namespace

Result<std::string> dispatch_approved_hermes(const CommandArgs& args, AppState& state) {
  return approved_dispatch(args, state, "dispatch_approved_hermes");
}

Result<std::string> dispatch_approved_codex(const CommandArgs& args, AppState& state) {
  return approved_dispatch(args, state, "dispatch_approved_codex");
}

// The approval is consumed under the lock before anything starts; the route is looked up and the
// worker launched without it. A consumed approval stays consumed whatever happens next.
Result<std::string> dispatch_approved_claude(const CommandArgs& args, AppState& state) {
  const auto approval_id = KELDANE_TRY(args.string("approvalId"));
  const auto key = KELDANE_TRY(args.string("idempotencyKey"));
  const auto phrase = KELDANE_TRY(args.string("confirmationPhrase"));
  auto approved = KELDANE_TRY(state.approvals.with([&](approval::ApprovalRegistry& registry) -> Result<model::ApprovedDispatch> {
    auto consumed = registry.consume(approval_id, key, phrase, approval_now());
    if (!consumed) return fail(std::string(approval::display_text(consumed.error())));
    return std::move(*consumed);
  }));
  const auto inventory = execution_routes::load_exact_route_inventory(approved.draft.route_id);
  const auto route = std::ranges::find(inventory.routes, approved.draft.route_id, &model::ExecutionRoute::id);
  if (route == inventory.routes.end()) return fail("승인한 Claude 실행 경로를 더 이상 찾지 못했습니다.");
  return answer(claude_dispatch::worker::execute_approved(std::move(approved), *route));
}

Result<std::string> dispatch_approved_portfolio(const CommandArgs& args, AppState& state) {
  return approved_dispatch(args, state, "dispatch_approved_portfolio");
}

Result<std::string> resume_approved_night_plan(const CommandArgs& args, AppState& state) {
  KELDANE_TRY(args.string("challengeId"));
  KELDANE_TRY(args.string("planId"));
  KELDANE_TRY(args.string("confirmationPhrase"));
  return state.recoveries.with(
      [](night_coordinator::RecoveryRegistry&) { return not_built("resume_approved_night_plan"); });
}

}  // namespace keldane::app::commands
