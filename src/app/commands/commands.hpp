#pragma once

#include "app/command_args.hpp"
#include "app/app_state.hpp"

// One function per command; each reads its arguments in order, then its state, then works.
namespace keldane::app::commands {

#define KELDANE_COMMAND(name) Result<std::string> name(const CommandArgs& args, AppState& state)

// Registry commands (inline).
KELDANE_COMMAND(start_provider_login);
KELDANE_COMMAND(poll_provider_login);
KELDANE_COMMAND(cancel_provider_login);
KELDANE_COMMAND(prepare_dispatch_approval);
KELDANE_COMMAND(cancel_dispatch_approval);
KELDANE_COMMAND(prepare_portfolio_approval);
KELDANE_COMMAND(prepare_night_plan_resume);
KELDANE_COMMAND(cancel_night_plan_resume);

// Chat and connection commands.
KELDANE_COMMAND(load_chat_providers);
KELDANE_COMMAND(load_provider_connections);
KELDANE_COMMAND(load_chat_models);
KELDANE_COMMAND(load_operator_chat_sessions);
KELDANE_COMMAND(load_operator_chat_session);
KELDANE_COMMAND(update_operator_chat_configuration);
KELDANE_COMMAND(send_chat_message);

// Workspace, planning, history and morning commands.
KELDANE_COMMAND(load_snapshot);
KELDANE_COMMAND(generate_overnight_plan);
KELDANE_COMMAND(prewarm_overnight_evidence);
KELDANE_COMMAND(load_workspace_overview);
KELDANE_COMMAND(load_night_run_history);
KELDANE_COMMAND(load_night_plan_history);
KELDANE_COMMAND(load_morning_brief);
KELDANE_COMMAND(mark_morning_item_reviewed);
KELDANE_COMMAND(reopen_morning_item);
KELDANE_COMMAND(load_night_run_detail);

// Approved-dispatch and resume commands.
KELDANE_COMMAND(dispatch_approved_hermes);
KELDANE_COMMAND(dispatch_approved_codex);
KELDANE_COMMAND(dispatch_approved_claude);
KELDANE_COMMAND(dispatch_approved_portfolio);
KELDANE_COMMAND(resume_approved_night_plan);

#undef KELDANE_COMMAND

}  // namespace keldane::app::commands
