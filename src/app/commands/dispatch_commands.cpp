// Approved-dispatch and resume commands: each consumes its challenge, then starts work.
#include "app/commands/answer.hpp"
#include "app/commands/commands.hpp"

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

Result<std::string> dispatch_approved_claude(const CommandArgs& args, AppState& state) {
  return approved_dispatch(args, state, "dispatch_approved_claude");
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
