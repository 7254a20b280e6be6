// The eight commands that act on the in-memory registries; they run on the receiving thread.
#include "app/commands/answer.hpp"
#include "app/commands/commands.hpp"
#include "model/chat.hpp"
#include "app/commands/approval_time.hpp"

namespace keldane::app::commands {
namespace {

template <class T>
Result<std::string> approval_answer(const approval::ApprovalResult<T>& outcome) {
  if (!outcome) return fail(std::string(approval::display_text(outcome.error())));
  return json::to_compact(*outcome);
}

}  // namespace

Result<std::string> start_provider_login(const CommandArgs& args, AppState& state) {
  KELDANE_TRY(args.read<model::ChatProvider>("provider"));
  return state.provider_auth.with([](chat::ProviderAuthRegistry&) { return not_built("start_provider_login"); });
}

Result<std::string> poll_provider_login(const CommandArgs& args, AppState& state) {
  KELDANE_TRY(args.read<model::ChatProvider>("provider"));
  return state.provider_auth.with([](chat::ProviderAuthRegistry&) { return not_built("poll_provider_login"); });
}

Result<std::string> cancel_provider_login(const CommandArgs& args, AppState& state) {
  KELDANE_TRY(args.read<model::ChatProvider>("provider"));
  // Nothing can be running before sign-in exists, so cancelling changes nothing.
  return state.provider_auth.with([](chat::ProviderAuthRegistry&) { return answer_null(); });
}

Result<std::string> prepare_dispatch_approval(const CommandArgs& args, AppState& state) {
  const std::string draft_id = KELDANE_TRY(args.string("draftId"));
  const std::string idempotency_key = KELDANE_TRY(args.string("idempotencyKey"));
  return state.approvals.with([&](approval::ApprovalRegistry& registry) {
    return approval_answer(registry.begin(draft_id, idempotency_key, approval_now()));
  });
}

Result<std::string> cancel_dispatch_approval(const CommandArgs& args, AppState& state) {
  const std::string approval_id = KELDANE_TRY(args.string("approvalId"));
  return state.approvals.with([&](approval::ApprovalRegistry& registry) {
    registry.cancel(approval_id);
    return answer_null();
  });
}

Result<std::string> prepare_portfolio_approval(const CommandArgs&, AppState& state) {
  return state.approvals.with([](approval::ApprovalRegistry& registry) {
    return approval_answer(registry.begin_portfolio(approval_now()));
  });
}

Result<std::string> prepare_night_plan_resume(const CommandArgs& args, AppState& state) {
  KELDANE_TRY(args.string("planId"));
  return state.recoveries.with(
      [](night_coordinator::RecoveryRegistry&) { return not_built("prepare_night_plan_resume"); });
}

Result<std::string> cancel_night_plan_resume(const CommandArgs& args, AppState& state) {
  KELDANE_TRY(args.string("challengeId"));
  return state.recoveries.with([](night_coordinator::RecoveryRegistry&) { return answer_null(); });
}

}  // namespace keldane::app::commands
