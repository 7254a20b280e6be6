// The eight commands that act on the in-memory registries; they run on the receiving thread.
#include "app/commands/answer.hpp"
#include "app/commands/commands.hpp"
#include "model/chat.hpp"

namespace keldane::app::commands {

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
  KELDANE_TRY(args.string("draftId"));
  KELDANE_TRY(args.string("idempotencyKey"));
  return state.approvals.with([](approval::ApprovalRegistry&) { return not_built("prepare_dispatch_approval"); });
}

Result<std::string> cancel_dispatch_approval(const CommandArgs& args, AppState& state) {
  KELDANE_TRY(args.string("approvalId"));
  return state.approvals.with([](approval::ApprovalRegistry&) { return answer_null(); });
}

Result<std::string> prepare_portfolio_approval(const CommandArgs&, AppState& state) {
  return state.approvals.with([](approval::ApprovalRegistry&) { return not_built("prepare_portfolio_approval"); });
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
