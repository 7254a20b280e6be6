// The eight commands that act on the in-memory registries; they run on the receiving thread.
#include "app/commands/answer.hpp"
#include "app/commands/commands.hpp"
#include "model/chat.hpp"
#include "provider_auth.hpp"

namespace keldane::app::commands {

// Sign-in start and poll run on the task runtime, so a tool that is slow to answer never holds the
// window; the registry's lock is held only around the registry's own step.
Result<std::string> start_provider_login(const CommandArgs& args, AppState& state) {
  const auto provider = KELDANE_TRY(args.read<model::ChatProvider>("provider"));
  const auto context = chat::ChatContext::from_environment();
  return state.provider_auth.with([&](chat::ProviderAuthRegistry& registry) {
    return answer(provider_auth::start_login(provider, registry, context));
  });
}

Result<std::string> poll_provider_login(const CommandArgs& args, AppState& state) {
  const auto provider = KELDANE_TRY(args.read<model::ChatProvider>("provider"));
  const auto context = chat::ChatContext::from_environment();
  const auto probed = provider_auth::connection(provider, context);
  return state.provider_auth.with([&](chat::ProviderAuthRegistry& registry) -> Result<std::string> {
    return json::to_compact(provider_auth::finish_poll(provider, registry, probed, context));
  });
}

Result<std::string> cancel_provider_login(const CommandArgs& args, AppState& state) {
  const auto provider = KELDANE_TRY(args.read<model::ChatProvider>("provider"));
  return state.provider_auth.with([&](chat::ProviderAuthRegistry& registry) {
    registry.clear(provider);
    return answer_null();
  });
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
