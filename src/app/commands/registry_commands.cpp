// The eight commands that act on the in-memory registries; all but sign-in start and poll and the
// night recovery's preparation run on the receiving thread.
#include "app/commands/answer.hpp"
#include "app/commands/approval_time.hpp"
#include "app/commands/commands.hpp"
#include "chat/provider_auth.hpp"
#include "dispatch/route_frame.hpp"
#include "model/chat.hpp"

namespace keldane::app::commands {
namespace {

template <class T>
Result<std::string> approval_answer(const approval::ApprovalResult<T>& outcome) {
  if (!outcome) return fail(std::string(approval::display_text(outcome.error())));
  return json::to_compact(*outcome);
}

}  // namespace

Result<std::string> start_provider_login(const CommandArgs& args, AppState& state) {
  // Sign-in start and poll run on the task runtime, so a tool that is slow to answer never holds
  // the window; the registry's lock is held only around the registry's own step.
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

// Off the window thread: the routes' records are read first, without the registry's lock, and the
// lock is held only while the challenge is issued.
Result<std::string> prepare_night_plan_resume(const CommandArgs& args, AppState& state) {
  const std::string plan_id = KELDANE_TRY(args.string("planId"));
  const auto now = approval_now();
  auto review = KELDANE_TRY(night_coordinator::review_recovery(plan_id, now, dispatch::load_night_runs));
  return state.recoveries.with([&](night_coordinator::RecoveryRegistry& registry) -> Result<std::string> {
    return json::to_compact(registry.issue(std::move(review), now));
  });
}

Result<std::string> cancel_night_plan_resume(const CommandArgs& args, AppState& state) {
  const std::string challenge_id = KELDANE_TRY(args.string("challengeId"));
  return state.recoveries.with([&](night_coordinator::RecoveryRegistry& registry) {
    registry.cancel(challenge_id);
    return answer_null();
  });
}

}  // namespace keldane::app::commands
