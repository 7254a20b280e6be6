// Typed calls of the core's commands. Each one switches to the preview stand-in when the
// page runs without the desktop shell, so the views never test for the bridge themselves.
import { hasBridge, invoke, openChannel } from "./bridge";
import type {
  ApprovalChallenge, ChatEvent, ChatModelOption, ChatProvider, ChatProviderOption, ChatTurnRequest,
  DispatchPreflight, DispatchReceipt, MorningBrief, MorningBriefItem, NightPlanHistory, NightPlanResumeChallenge, NightRunDetail,
  NightRunHistory, OperatorChatConversation, OperatorChatSession, OvernightPlan, PortfolioApprovalChallenge,
  PortfolioDispatchResult, Provider, ProviderConnection, ProviderLoginResult, WorkspaceOverview,
} from "./types/records";
import type { Language } from "./lib/i18n";
import * as preview from "./preview";

export { hasBridge };

export function loadWorkspaceOverview(language: Language): Promise<WorkspaceOverview> {
  if (!hasBridge()) return Promise.resolve(preview.previewOverview(language));
  return invoke<WorkspaceOverview>("load_workspace_overview", {});
}

export function loadChatProviders(): Promise<ChatProviderOption[]> {
  if (!hasBridge()) return Promise.resolve(preview.previewChatProviders());
  return invoke("load_chat_providers", {});
}

export function loadChatModels(provider: ChatProvider): Promise<ChatModelOption[]> {
  if (!hasBridge()) return Promise.resolve(preview.previewChatModels(provider));
  return invoke("load_chat_models", { provider });
}

export function loadProviderConnections(): Promise<ProviderConnection[]> {
  if (!hasBridge()) return Promise.resolve(preview.previewConnections());
  return invoke("load_provider_connections", {});
}

// Preview: the simulated sign-in is driven by the panel (waiting, then connected after 1.1 s).
export function startProviderLogin(provider: ChatProvider): Promise<ProviderLoginResult> {
  if (!hasBridge()) return Promise.resolve(preview.previewLoginStarted(provider));
  return invoke("start_provider_login", { provider });
}

export function pollProviderLogin(provider: ChatProvider): Promise<ProviderLoginResult> {
  return invoke("poll_provider_login", { provider });
}

export function loadOperatorChatSessions(): Promise<OperatorChatSession[]> {
  return invoke("load_operator_chat_sessions", {});
}

export function loadOperatorChatSession(sessionId: string): Promise<OperatorChatConversation> {
  return invoke("load_operator_chat_session", { sessionId });
}

export function updateOperatorChatConfiguration(
  sessionId: string, model: string | null, effort: string | null,
): Promise<OperatorChatSession> {
  return invoke("update_operator_chat_configuration", { sessionId, model, effort });
}

// The turn's events arrive on `onEvent` in order, all before the call settles.
export async function sendChatMessage(
  request: ChatTurnRequest, onEvent: (event: ChatEvent) => void,
): Promise<OperatorChatSession> {
  const channel = openChannel((message) => onEvent(message as ChatEvent));
  try {
    return await invoke<OperatorChatSession>("send_chat_message", { request, onEvent: channel.id });
  } finally {
    channel.close();
  }
}

export function prewarmOvernightEvidence(): Promise<void> {
  if (!hasBridge()) return Promise.resolve();
  return invoke("prewarm_overnight_evidence", {});
}

export function generateOvernightPlan(sleepHours: number, language: Language): Promise<OvernightPlan> {
  if (!hasBridge()) return Promise.resolve(preview.previewPlan(language, sleepHours));
  return invoke("generate_overnight_plan", { sleepHours });
}

export function loadNightRunHistory(language: Language): Promise<NightRunHistory> {
  if (!hasBridge()) return Promise.resolve(preview.previewRunHistory(language));
  return invoke("load_night_run_history", {});
}

export function loadNightPlanHistory(language: Language): Promise<NightPlanHistory> {
  if (!hasBridge()) return Promise.resolve(preview.previewPlanHistory(language));
  return invoke("load_night_plan_history", {});
}

export function loadMorningBrief(language: Language): Promise<MorningBrief> {
  if (!hasBridge()) return Promise.resolve(preview.previewMorningBrief(language));
  return invoke("load_morning_brief", {});
}

export function loadNightRunDetail(
  taskId: string, surface: Provider, threadId: string | null, language: Language,
): Promise<NightRunDetail> {
  if (!hasBridge()) {
    try {
      return Promise.resolve(preview.previewRunDetail(language, taskId));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }
  return invoke("load_night_run_detail", { taskId, surface, threadId });
}

export function prepareDispatchApproval(
  preflight: DispatchPreflight, plan: OvernightPlan, language: Language,
): Promise<ApprovalChallenge> {
  if (!hasBridge()) return Promise.resolve(preview.previewDispatchChallenge(preflight, plan, language));
  return invoke("prepare_dispatch_approval", { draftId: preflight.draft_id, idempotencyKey: preflight.idempotency_key });
}

export function cancelDispatchApproval(approvalId: string): Promise<void> {
  if (!hasBridge()) return Promise.resolve();
  return invoke("cancel_dispatch_approval", { approvalId });
}

const DISPATCH_COMMANDS: Partial<Record<Provider, string>> = {
  codex: "dispatch_approved_codex",
  claude: "dispatch_approved_claude",
  hermes: "dispatch_approved_hermes",
};

export function dispatchApproved(
  surface: Provider, approvalId: string, idempotencyKey: string, confirmationPhrase: string, language: Language,
): Promise<DispatchReceipt> {
  if (!hasBridge()) return Promise.reject(preview.liveExecutionRefusal(language));
  const name = DISPATCH_COMMANDS[surface] ?? "dispatch_approved_hermes";
  return invoke(name, { approvalId, idempotencyKey, confirmationPhrase });
}

export function preparePortfolioApproval(
  approvable: readonly DispatchPreflight[], plan: OvernightPlan, language: Language,
): Promise<PortfolioApprovalChallenge> {
  if (!hasBridge()) return Promise.resolve(preview.previewPortfolioChallenge(approvable, plan, language));
  return invoke("prepare_portfolio_approval", {});
}

export function dispatchApprovedPortfolio(
  approvalId: string, idempotencyKey: string, confirmationPhrase: string, language: Language,
): Promise<PortfolioDispatchResult> {
  if (!hasBridge()) return Promise.reject(preview.liveExecutionRefusal(language));
  return invoke("dispatch_approved_portfolio", { approvalId, idempotencyKey, confirmationPhrase });
}

// An item is reviewed in its own night's ledger: the brief may hold an earlier night beside the latest.
export function markMorningItemReviewed(brief: MorningBrief, item: MorningBriefItem, language: Language): Promise<MorningBrief> {
  if (!hasBridge()) return Promise.resolve(preview.previewReview(brief, item, true, language));
  return invoke("mark_morning_item_reviewed", {
    planId: item.plan_id, draftId: item.draft_id, evidenceFingerprint: item.evidence_fingerprint,
  });
}

export function reopenMorningItem(brief: MorningBrief, item: MorningBriefItem, language: Language): Promise<MorningBrief> {
  if (!hasBridge()) return Promise.resolve(preview.previewReview(brief, item, false, language));
  return invoke("reopen_morning_item", { planId: item.plan_id, draftId: item.draft_id });
}

export function prepareNightPlanResume(
  planId: string, history: NightPlanHistory, language: Language,
): Promise<NightPlanResumeChallenge> {
  if (!hasBridge()) return Promise.resolve(preview.previewRecoveryChallenge(planId, history, language));
  return invoke("prepare_night_plan_resume", { planId });
}

export function cancelNightPlanResume(challengeId: string): Promise<void> {
  if (!hasBridge()) return Promise.resolve();
  return invoke("cancel_night_plan_resume", { challengeId });
}

export function resumeApprovedNightPlan(
  challengeId: string, planId: string, confirmationPhrase: string, language: Language,
): Promise<PortfolioDispatchResult> {
  if (!hasBridge()) return Promise.reject(preview.liveRecoveryRefusal(language));
  return invoke("resume_approved_night_plan", { challengeId, planId, confirmationPhrase });
}
