// Local stand-ins for the commands when the page runs outside the desktop shell.
import type {
  ApprovalChallenge, ChatProvider, ChatProviderOption, ChatModelOption, DispatchPreflight, MorningBrief,
  MorningBriefItem, NightPlanHistory, NightPlanResumeChallenge, NightRunDetail, NightRunHistory,
  OperatorChatMessage, OvernightPlan, PortfolioApprovalChallenge, ProviderConnection, ProviderLoginResult,
  WorkspaceOverview,
} from "../types/records";
import { fill, tx, type Language } from "../lib/i18n";
import { itemSuperseded } from "../lib/morning";
import { inLanguage } from "./translate";
import { SAMPLE_OVERVIEW } from "./sessions";
import { SAMPLE_PLAN } from "./plan";
import { SAMPLE_MORNING_BRIEF, SAMPLE_PLAN_HISTORY, SAMPLE_RUN_DETAILS, SAMPLE_RUN_HISTORY } from "./history";
import { SAMPLE_CHAT_MODELS, SAMPLE_CHAT_PROVIDERS, SAMPLE_CONNECTIONS } from "./chat";

const CHALLENGE_LIFETIME_MS = 300_000;

export const liveExecutionRefusal = (language: Language) =>
  tx(language, "실제 실행은 데스크톱 앱에서만 사용할 수 있습니다.", "Live execution is available only in the desktop app.");
export const liveRecoveryRefusal = (language: Language) =>
  tx(language, "실제 복구는 데스크톱 앱에서만 사용할 수 있습니다.", "Live recovery is available only in the desktop app.");
export const MISSING_RUN_DETAIL = "미리보기 실행 기록을 찾지 못했습니다.";

export const previewOverview = (language: Language): WorkspaceOverview => inLanguage(SAMPLE_OVERVIEW, language);
export const previewRunHistory = (language: Language): NightRunHistory => inLanguage(SAMPLE_RUN_HISTORY, language);
export const previewPlanHistory = (language: Language): NightPlanHistory => inLanguage(SAMPLE_PLAN_HISTORY, language);
export const previewMorningBrief = (language: Language): MorningBrief => inLanguage(SAMPLE_MORNING_BRIEF, language);
export const previewChatProviders = (): ChatProviderOption[] => inLanguage(SAMPLE_CHAT_PROVIDERS, "ko");
export const previewConnections = (): ProviderConnection[] => inLanguage(SAMPLE_CONNECTIONS, "ko");
export const previewChatModels = (provider: ChatProvider): ChatModelOption[] =>
  inLanguage(SAMPLE_CHAT_MODELS[provider] ?? [], "ko");

export function previewPlan(language: Language, sleepHours: number): OvernightPlan {
  return { ...inLanguage(SAMPLE_PLAN, language), sleep_hours: sleepHours };
}

export function previewRunDetail(language: Language, taskId: string): NightRunDetail {
  const detail = SAMPLE_RUN_DETAILS[taskId];
  if (detail === undefined) throw MISSING_RUN_DETAIL;
  return inLanguage(detail, language);
}

export const fallbackLoginCommand = (provider: ChatProvider): string =>
  provider === "codex_subscription" ? "codex login" : "claude auth login --claudeai";

export function previewLoginStarted(provider: ChatProvider): ProviderLoginResult {
  return {
    provider,
    state: "waiting",
    message: "Complete sign-in in your browser.",
    fallback_command: fallbackLoginCommand(provider),
    connection: null,
  };
}

// What a simulated sign-in turns into once its 1.1 seconds have passed.
export function previewLoginConnected(provider: ChatProvider): ProviderLoginResult {
  const codex = provider === "codex_subscription";
  const connection: ProviderConnection = {
    provider,
    installed: true,
    authenticated: true,
    auth_method: codex ? "ChatGPT OAuth" : "Claude account",
    plan: codex ? "Plus" : "Max",
    route_label: codex ? "ChatGPT Codex app-server" : "Claude Code CLI",
    message: "Subscription login verified.",
  };
  return { provider, state: "connected", message: "Subscription login verified.", fallback_command: fallbackLoginCommand(provider), connection };
}

function expiresAt(now: number): string {
  return new Date(now + CHALLENGE_LIFETIME_MS).toISOString();
}

export function previewDispatchChallenge(
  preflight: DispatchPreflight,
  plan: OvernightPlan,
  language: Language,
  now = Date.now(),
): ApprovalChallenge {
  const draft = plan.run_drafts.find((entry) => entry.id === preflight.draft_id);
  const project = draft?.project ?? "preview";
  const warning =
    preflight.surface === "codex"
      ? tx(language,
        "확인하면 이 기존 Codex 작업에 network-off workspace-write turn 하나를 시작합니다. GUI를 닫아도 전용 야간 작업자는 계속됩니다.",
        "This starts one network-off, workspace-write turn in the approved existing Codex task. The dedicated night worker continues if the UI closes.")
      : preflight.surface === "claude"
        ? tx(language,
          "확인하면 이 기존 Claude 세션을 strict sandbox 안에서 fork해 작업합니다. 원본 세션과 민감 환경변수는 넘기지 않습니다.",
          "This forks the existing Claude session inside a strict sandbox. The source session and sensitive environment variables are not passed through.")
        : tx(language,
          "확인하면 전용 Hermes 보드에 이 작업 하나를 만들고 로컬 작업자를 시작합니다.",
          "This creates one task on the dedicated Hermes board and starts one local worker.");
  return {
    id: `preview-${preflight.draft_id}`,
    draft_id: preflight.draft_id,
    idempotency_key: preflight.idempotency_key,
    project,
    goal: draft?.goal ?? tx(language, "미리보기 goal", "Preview goal"),
    workspace: draft?.workspace ?? "",
    confirmation_phrase: fill(tx(language, "{p} 시작 승인", "{p} start approval"), { p: project }),
    expires_at: expiresAt(now),
    warning,
  };
}

export function previewPortfolioChallenge(
  approvable: readonly DispatchPreflight[],
  plan: OvernightPlan,
  language: Language,
  now = Date.now(),
): PortfolioApprovalChallenge {
  const items = approvable.map((preflight) => {
    const draft = plan.run_drafts.find((entry) => entry.id === preflight.draft_id);
    const candidate = draft === undefined ? undefined : plan.candidates.find((entry) => entry.rank === draft.candidate_rank);
    const slot = draft === undefined
      ? undefined
      : plan.schedule.lanes
        .flatMap((lane) => lane.slots)
        .find((entry) => entry.candidate_rank === draft.candidate_rank && entry.route_id === draft.route_id);
    return {
      draft_id: preflight.draft_id,
      idempotency_key: preflight.idempotency_key,
      project: draft?.project ?? "preview",
      goal: draft?.goal ?? tx(language, "미리보기 goal", "Preview goal"),
      workspace: draft?.workspace ?? "",
      surface: preflight.surface,
      capacity_pool: candidate?.capacity_pool ?? "unknown",
      starts_after_hours: slot?.starts_after_hours ?? 0,
      time_budget_hours: draft?.time_budget_hours ?? 0,
      wait_reasons: slot?.wait_reasons ?? [],
    };
  });
  return {
    id: "preview-portfolio",
    idempotency_key: "kdl-portfolio-preview",
    items,
    deferred_count: items.filter((item) => item.starts_after_hours > 0).length,
    confirmation_phrase: fill(tx(language, "오늘 밤 {n}개 예약 승인", "Approve {n} night runs"), { n: items.length }),
    expires_at: expiresAt(now),
    warning: tx(language,
      "확인하면 고정된 모든 lane과 순서를 수면 마감까지 실행합니다. 새 작업을 추가하거나 대체하지 않으며 후속 작업은 시작 직전에 다시 점검합니다.",
      "This runs only the frozen lanes and order until the wake deadline. No work is added or substituted, and every later run is checked again just before start."),
  };
}

const OPEN_ITEM_STATES = new Set(["pending", "starting", "running"]);

export function previewRecoveryChallenge(
  planId: string,
  history: NightPlanHistory,
  language: Language,
  now = Date.now(),
): NightPlanResumeChallenge {
  const plan = history.plans.find((entry) => entry.idempotency_key === planId);
  const items = (plan?.lanes ?? [])
    .flatMap((lane) => lane.items)
    .filter((item) => OPEN_ITEM_STATES.has(item.state))
    .map((item) => ({ draft_id: item.draft_id, project: item.project, surface: item.surface, state: item.state }));
  const n = items.length;
  return {
    id: "preview-night-recovery",
    plan_id: planId,
    items,
    confirmation_phrase: language === "ko"
      ? `밤 계획 ${n}개 복구 승인`
      : `Approve recovery of ${n} night-plan ${n === 1 ? "run" : "runs"}`,
    expires_at: expiresAt(now),
    warning: tx(language,
      "원래 승인한 프로젝트·순서·시간·권한만 복구합니다. 각 공급자 원장에서 정확한 계약 지문을 먼저 대조하며, 시작 여부가 불확실한 작업은 재시도하지 않고 그 lane을 멈춥니다.",
      "Recover only the originally approved projects, order, timing, and permissions. Exact contract fingerprints are checked against each provider ledger first; uncertain starts are never retried, and that lane stops."),
  };
}

const VERDICT_ORDER: Record<string, number> = { needs_attention: 0, ready_to_review: 1, in_progress: 2, not_started: 3 };

function plural(language: Language, n: number, ko: string, one: string, many: string): string {
  return fill(language === "ko" ? ko : n === 1 ? one : many, { n });
}

export function morningHeadline(brief: MorningBrief, language: Language): string {
  if (brief.attention_count > 0) return plural(language, brief.attention_count, "{n}개는 먼저 판단이 필요합니다.", "{n} item needs you first.", "{n} items need you first.");
  if (brief.review_count > 0) return plural(language, brief.review_count, "{n}개 결과가 검토를 기다립니다.", "{n} result is ready to review.", "{n} results are ready to review.");
  if (brief.in_progress_count > 0) return plural(language, brief.in_progress_count, "{n}개가 아직 실행 중입니다.", "{n} run is still active.", "{n} runs are still active.");
  if (brief.not_started_count > 0) return plural(language, brief.not_started_count, "{n}개가 아직 시작을 기다립니다.", "{n} run has not started.", "{n} runs have not started.");
  if (brief.reviewed_count > 0) return tx(language, "모든 완료 결과의 검토를 마쳤습니다.", "Every completed result has been reviewed.");
  return tx(language, "밤 계획의 현재 상태를 모두 확인했습니다.", "Every current night-plan state has been checked.");
}

// Marks one item reviewed (or reopens it) in the loaded brief, as the ledger would. A draft id is
// unique only within its night, and the brief may hold an earlier night beside the latest.
export function previewReview(
  brief: MorningBrief,
  target: Pick<MorningBriefItem, "plan_id" | "draft_id">,
  reviewed: boolean,
  language: Language,
  now = Date.now(),
): MorningBrief {
  const items: MorningBriefItem[] = brief.items.map((item) =>
    item.plan_id !== target.plan_id || item.draft_id !== target.draft_id
      ? item
      : { ...item, review_state: reviewed ? "reviewed" : "unreviewed", reviewed_at: reviewed ? new Date(now).toISOString() : null },
  );
  const key = (item: MorningBriefItem) =>
    (item.review_state === "reviewed" || itemSuperseded(item) ? 4 : VERDICT_ORDER[item.verdict] ?? 3);
  const sorted = items.map((item, index) => ({ item, index }))
    .sort((a, b) => key(a.item) - key(b.item) || a.index - b.index)
    .map((entry) => entry.item);
  const next: MorningBrief = {
    ...brief,
    items: sorted,
    review_count: sorted.filter((item) => item.verdict === "ready_to_review" && item.review_state !== "reviewed").length,
    reviewed_count: sorted.filter((item) => item.review_state === "reviewed").length,
  };
  return { ...next, headline: morningHeadline(next, language) };
}

let replyCounter = 0;

// The chat's local answer: the overnight one when the message asked about tonight.
export function previewAssistantReply(
  overnight: boolean,
  sleepHours: number | null,
  language: Language,
  sequence: number,
  now = Date.now(),
): OperatorChatMessage {
  replyCounter += 1;
  const id = `preview-reply-${now.toString(36)}-${replyCounter}-${Math.random().toString(36).slice(2, 8)}`;
  const first = SAMPLE_PLAN.candidates[0];
  const base = { id, session_id: "preview", role: "assistant", route_label: "Codex · preview", created_at: new Date(now).toISOString(), sequence };
  if (overnight && first !== undefined) {
    const hours = sleepHours ?? 7;
    const content = language === "ko"
      ? `**안전한 실행 2개 · 확인 필요 1개**\n\n오늘 밤 ${hours}시간 기준 첫 번째는 **${first.project}**입니다. ${first.goal}\n\n실행 경로와 권한을 고정한 계획을 검토한 뒤 한 번 승인하세요.`
      : `**2 safe runs · 1 needs you**\n\nFor a ${hours}-hour window, **${first.project}** ranks first. Continue the highest-value verified slice in its existing project context.\n\nReview the frozen route, permissions, and time budget before one bedtime approval.`;
    return {
      ...base,
      content,
      tools: [{ tool: "recommend_overnight", label: tx(language, "오늘 밤 ROI 추천", "Overnight ROI"), summary: tx(language, "미리보기 근거", "Preview evidence"), success: true }],
      suggested_view: "overnight",
    };
  }
  return {
    ...base,
    content: tx(language,
      "현재 로컬 관제 문맥을 읽었습니다. 찾고 싶은 프로젝트나 세션을 말해 주세요.",
      "I read the current local operator context. Name a project or session to inspect."),
    tools: [{ tool: "inspect_workspace", label: tx(language, "오늘의 관제 문맥", "Today's context"), summary: tx(language, "미리보기 근거", "Preview evidence"), success: true }],
    suggested_view: null,
  };
}
