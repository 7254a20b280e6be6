import type {
  CapacityPool, DispatchReceiptState, HumanGateKind, Provider, ProviderState, RecommendationConfidence, Session,
  SessionSignal, SessionStatus, StatusConfidence, WorkItem, WorkItemOrigin, WorkItemState,
} from "../types/records";
import { fill, tx, type Language } from "./i18n";
import { futureRelativeTime, pastRelativeTime } from "./format";
import { verdictText } from "./morning";

type Pair = readonly [ko: string, en: string];

const PROVIDER_NAMES: Record<Provider, string> = {
  claude: "Claude", codex: "Codex", grok: "Grok", cursor: "Cursor", hermes: "Hermes", openclaw: "OpenClaw",
};

const PROVIDER_MARKS: Record<Provider, string> = {
  claude: "CL", codex: "CX", grok: "GK", cursor: "CR", hermes: "HM", openclaw: "OC",
};

export function providerName(provider: Provider): string {
  return PROVIDER_NAMES[provider] ?? provider;
}

export function providerMarkText(provider: Provider): string {
  return PROVIDER_MARKS[provider] ?? provider.slice(0, 2).toUpperCase();
}

function pick(table: Record<string, Pair>, tag: string, language: Language): string {
  const pair = table[tag];
  return pair === undefined ? tag : tx(language, pair[0], pair[1]);
}

const STATUS: Record<SessionStatus, Pair> = {
  running: ["작업 중", "Running"],
  waiting: ["대기 중", "Waiting"],
  needs_input: ["확인 필요", "Needs input"],
  blocked: ["막힘", "Blocked"],
  completed: ["완료", "Completed"],
  failed: ["실패", "Failed"],
  idle: ["유휴", "Idle"],
  unknown: ["알 수 없음", "Unknown"],
};

const STATUS_CONFIDENCE: Record<StatusConfidence, Pair> = {
  observed: ["관측", "Observed"],
  reported: ["공식 보고", "Provider reported"],
  inferred: ["추정", "Inferred"],
  stale: ["오래됨", "Stale"],
};

const CONFIDENCE: Record<RecommendationConfidence, Pair> = {
  high: ["높은 확신", "High confidence"],
  medium: ["중간 확신", "Medium confidence"],
  low: ["낮은 확신", "Low confidence"],
};

const CAPACITY_POOL: Record<CapacityPool, Pair> = {
  claude_subscription: ["Claude 구독", "Claude subscription"],
  codex_subscription: ["Codex 구독", "Codex subscription"],
  grok_subscription: ["Grok 구독", "Grok subscription"],
  cursor_subscription: ["Cursor 구독", "Cursor subscription"],
  api_credits: ["API 크레딧", "API credits"],
  unknown: ["용량 미확인", "Capacity unknown"],
};

const SIGNALS: Record<SessionSignal, Pair> = {
  unread: ["안 읽음", "Unread"],
  pending_plan: ["계획 대기", "Plan pending"],
  blocking_action: ["조치 필요", "Action needed"],
  recent_activity: ["최근 활동", "Recent activity"],
  write_lock_recent: ["실시간 기록", "Live write"],
  agent_running: ["에이전트 작업 중", "Agent running"],
  agent_idle: ["에이전트 유휴", "Agent idle"],
  agent_waiting: ["응답 대기", "Agent waiting"],
  agent_blocked: ["에이전트 막힘", "Agent blocked"],
  agent_failed: ["에이전트 실패", "Agent failed"],
  agent_completed: ["에이전트 완료", "Agent completed"],
  agent_unknown: ["에이전트 상태 불명", "Agent state unknown"],
  night_work: ["밤 작업 중", "Night work running"],
};

const HUMAN_GATES: Record<HumanGateKind, Pair> = {
  decision: ["판단 필요", "Decision needed"],
  external_action: ["외부 작업", "External action"],
  capability: ["권한·기능 필요", "Access or capability"],
  conflict: ["동시 실행 충돌", "Concurrent-run conflict"],
};

const ORIGINS: Record<WorkItemOrigin, Pair> = {
  inferred_session: ["세션에서 추론", "Inferred from sessions"],
  hermes_kanban: ["Hermes Kanban", "Hermes Kanban"],
};

const PROVIDER_STATES: Record<ProviderState, Pair> = {
  ready: ["정상", "Ready"],
  degraded: ["제한됨", "Limited"],
  missing: ["찾지 못함", "Missing"],
};

// A Hermes Kanban task's status as the board stores it. Any other text is the board's own word and
// is shown as it stands.
const HERMES_TASK_STATES: Record<string, Pair> = {
  triage: ["분류 필요", "Triage"],
  todo: ["할 일", "To do"],
  scheduled: ["예약됨", "Scheduled"],
  ready: ["준비됨", "Ready"],
  running: ["실행 중", "Running"],
  blocked: ["차단됨", "Blocked"],
  review: ["검토 대기", "In review"],
  done: ["완료", "Done"],
};

export const statusLabel = (tag: SessionStatus, language: Language) => pick(STATUS, tag, language);
export const statusConfidenceLabel = (tag: StatusConfidence, language: Language) =>
  pick(STATUS_CONFIDENCE, tag, language);
export const confidenceLabel = (tag: RecommendationConfidence, language: Language) =>
  pick(CONFIDENCE, tag, language);
export const capacityPoolLabel = (tag: CapacityPool, language: Language) => pick(CAPACITY_POOL, tag, language);
export const signalLabel = (tag: SessionSignal, language: Language) => pick(SIGNALS, tag, language);
export const humanGateLabel = (tag: HumanGateKind, language: Language) => pick(HUMAN_GATES, tag, language);
export const originLabel = (tag: WorkItemOrigin, language: Language) => pick(ORIGINS, tag, language);

// Anything but ready or degraded reads as missing.
export function providerStateLabel(tag: ProviderState, language: Language): string {
  return tag === "ready" || tag === "degraded" ? pick(PROVIDER_STATES, tag, language) : pick(PROVIDER_STATES, "missing", language);
}

// Night work items carry ids of this form; their state is the morning's verdict of the item.
export const isNightItem = (item: Pick<WorkItem, "id">) => item.id.startsWith("night:");

// The card's state tag: a night item's verdict as the morning words it, a project's newest session
// status, or a Kanban task's status.
export function sourceStateLabel(item: Pick<WorkItem, "id" | "origin" | "source_state">, language: Language): string {
  if (item.origin === "hermes_kanban") return pick(HERMES_TASK_STATES, item.source_state, language);
  if (isNightItem(item)) return verdictText(item.source_state, language);
  return statusLabel(item.source_state as SessionStatus, language);
}

export interface LaneInfo {
  state: WorkItemState;
  eyebrow: string;
  title: Pair;
  description: Pair;
}

export const BOARD_LANES: readonly LaneInfo[] = [
  { state: "needs_me", eyebrow: "HUMAN GATE", title: ["사람 확인", "Needs you"], description: ["결정·권한·외부 작업", "Decisions · access · external actions"] },
  { state: "ready", eyebrow: "NIGHT QUEUE", title: ["오늘 밤 준비됨", "Safe tonight"], description: ["안전하게 이어갈 후보", "Candidates with a safe route"] },
  { state: "waiting", eyebrow: "PROVIDER GATE", title: ["대기 중", "Waiting"], description: ["시간·의존성 해제 전", "Blocked by time or dependencies"] },
  { state: "running", eyebrow: "LIVE RUNS", title: ["진행 중", "Running"], description: ["현재 공급자가 수행 중", "Active in a provider"] },
  { state: "review", eyebrow: "MORNING REVIEW", title: ["검토 대기", "Review"], description: ["끝난 결과를 확인할 차례", "Completed results awaiting you"] },
];

export function laneTitle(state: WorkItemState, language: Language): string {
  const lane = BOARD_LANES.find((entry) => entry.state === state);
  return lane === undefined ? state : tx(language, lane.title[0], lane.title[1]);
}

export function sessionDisplayTitle(session: Session, language: Language): string {
  if (session.title !== null && session.title !== "") return session.title;
  if (session.repository !== null && session.repository !== "") {
    return fill(tx(language, "{r} 세션", "{r} session"), { r: session.repository });
  }
  return `${providerName(session.provider)} ${Array.from(session.native_id).slice(0, 8).join("")}`;
}

const RECEIPT_STATES: Record<string, Pair> = {
  started: ["작업 시작됨", "Run started"],
  completed: ["작업 완료", "Run completed"],
  queued: ["보드에서 대기 중", "Queued on board"],
  blocked: ["사람 확인 필요", "Needs you"],
};

// A state the view does not know reads as a state to check.
export function receiptStateLabel(state: DispatchReceiptState, language: Language): string {
  const pair = RECEIPT_STATES[state] ?? ["상태 확인 필요", "Check state"];
  return tx(language, pair[0], pair[1]);
}

// The time a card shows. An approved night item that waits has not run yet: its time is when the
// plan lets it start (its retry time while it waits on capacity or a workspace), not a last change
// it never had.
export function cardTimeText(
  item: Pick<WorkItem, "updated_at" | "starts_at">,
  language: Language,
  now = Date.now(),
): string {
  const startsAt = item.starts_at ?? null;
  const start = startsAt === null ? Number.NaN : Date.parse(startsAt);
  if (startsAt !== null && !Number.isNaN(start)) {
    return start > now
      ? fill(tx(language, "{t} 시작 가능", "Eligible {t}"), { t: futureRelativeTime(startsAt, language, now) })
      : fill(tx(language, "{t}부터 시작 가능", "Eligible since {t}"), { t: pastRelativeTime(startsAt, language, now) });
  }
  return item.updated_at === null ? tx(language, "시각 불명", "Time unknown") : pastRelativeTime(item.updated_at, language, now);
}
