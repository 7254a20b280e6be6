// Texts and decisions of the morning inbox, the night-plan history and the workspace evidence.
// Unknown tags from the core are shown as they come.
import type {
  MorningBrief, MorningBriefItem, NightPlanItemSummary, WorkspaceChangeEvidence,
} from "../types/records";
import { futureRelativeTime, pastRelativeTime } from "./format";
import { fill, locale, tx, type Language } from "./i18n";

type Pair = readonly [string, string];

function pick(table: Record<string, Pair>, tag: string, language: Language): string {
  const pair = table[tag];
  return pair === undefined ? tag : tx(language, pair[0], pair[1]);
}

const VERDICTS: Record<string, Pair> = {
  needs_attention: ["먼저 판단", "Needs you first"],
  ready_to_review: ["결과 검토", "Review result"],
  in_progress: ["진행 중", "Still running"],
  not_started: ["시작 전", "Not started"],
};

const EVIDENCE_STATES: Record<string, Pair> = {
  changed: ["변화 있음", "Changes found"],
  unchanged: ["변화 없음", "No changes"],
  in_progress: ["관측 중", "Observing"],
  unavailable: ["기준선 없음", "No baseline"],
  uncertain: ["판정 불확실", "Uncertain"],
};

const CHANGES: Record<string, Pair> = {
  added: ["추가", "Added"],
  modified: ["수정", "Modified"],
  deleted: ["삭제", "Deleted"],
  renamed: ["이름 변경", "Renamed"],
  lost: ["변경 유실", "Change lost"],
  git_removed: ["Git 폴더 삭제", "Git folder removed"],
  git_changed: ["Git 파일 변경", "Git files changed"],
  // The app read nothing behind the link.
  replaced_by_link: ["폴더가 링크로 바뀜", "Folder replaced by a link"],
};

const PLAN_STATES: Record<string, Pair> = {
  accepted: ["시작 준비", "Ready to start"],
  running: ["관제 중", "Coordinating"],
  completed: ["일정 완료", "Plan completed"],
  needs_attention: ["확인 필요", "Needs attention"],
};

const PLAN_ITEM_STATES: Record<string, Pair> = {
  pending: ["예약", "Scheduled"],
  starting: ["시작 확인", "Starting"],
  running: ["실행 중", "Running"],
  completed: ["완료", "Completed"],
  blocked: ["차단", "Blocked"],
  uncertain: ["불확실", "Uncertain"],
  skipped_deadline: ["마감으로 건너뜀", "Skipped at deadline"],
  skipped_uncertain: ["앞 작업 불확실", "Prior run uncertain"],
};

export const verdictText = (verdict: string, language: Language) => pick(VERDICTS, verdict, language);
export const evidenceStateText = (state: string, language: Language) => pick(EVIDENCE_STATES, state, language);
export const changeText = (change: string, language: Language) => pick(CHANGES, change, language);
export const planStateText = (state: string, language: Language) => pick(PLAN_STATES, state, language);
export const planItemStateText = (state: string, language: Language) => pick(PLAN_ITEM_STATES, state, language);

// An item that needed the user, whose work a later night ran again: it is read, not acted on.
export function itemSuperseded(item: MorningBriefItem): boolean {
  return typeof item.superseded_by === "string" && item.verdict === "needs_attention";
}

export function itemStatusText(item: MorningBriefItem, language: Language): string {
  if (item.review_state === "reviewed") return tx(language, "검토 완료", "Reviewed");
  if (itemSuperseded(item)) {
    return item.superseded_kind === "later_run"
      ? tx(language, "다시 실행해 잘 끝남", "Ran again and ended well")
      : tx(language, "이후 밤에 다시 실행", "Ran again on a later night");
  }
  if (item.review_state === "evidence_changed" && item.verdict === "ready_to_review") {
    return tx(language, "결과 변경", "Evidence changed");
  }
  return verdictText(item.verdict, language);
}

function firstPresent(...texts: (string | null | undefined)[]): string | null {
  for (const text of texts) if (text !== null && text !== undefined && text !== "") return text;
  return null;
}

export function itemMainText(item: MorningBriefItem): string | null {
  return item.verdict === "needs_attention"
    ? firstPresent(item.error, item.verdict_reason, item.summary)
    : firstPresent(item.summary, item.error, item.verdict_reason);
}

// The tool calls the night's own rules refused the run: how many, and the first few as the rules
// name them. Null when none were refused; a run whose refusals could not all be counted says so.
export function itemRefusalText(item: MorningBriefItem, language: Language): string | null {
  if (item.refusals_uncounted) {
    return tx(language, "거부된 호출 수를 셀 수 없음", "Refusals could not be counted");
  }
  const count = item.refused_count;
  if (count <= 0) return null;
  const calls = item.refused_calls.join(", ");
  const more = count - item.refused_calls.length;
  const head = fill(tx(language, "밤 규칙이 거부한 호출 {n}개", "Refused by the night's rules: {n}"), { n: count });
  const tail = more > 0 ? fill(tx(language, " 외 {n}개", " and {n} more"), { n: more }) : "";
  return calls === "" ? head : `${head} · ${calls}${tail}`;
}

export function itemTimeText(item: MorningBriefItem, language: Language, now = Date.now()): string {
  const at = item.completed_at ?? item.started_at;
  return at === null ? tx(language, "시각 없음", "Time unavailable") : pastRelativeTime(at, language, now);
}

// Which night an item belongs to, by that night's approval time: a brief may hold several nights,
// and the same project's items look alike otherwise. The time zone is the user's; tests pin one.
export function itemNightText(item: MorningBriefItem, language: Language, timeZone?: string): string | null {
  const approved = validTime(item.plan_approved_at);
  if (approved === null) return null;
  const at = new Intl.DateTimeFormat(locale(language), {
    month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23", timeZone,
  }).format(approved);
  return fill(tx(language, "{t} 승인한 밤", "Night approved {t}"), { t: at });
}

// The brief's count tiles, in the order of its items: what needs the user, what waits for review,
// what runs, what has not started, and what the user has reviewed.
export interface BriefCountTile {
  key: string;
  value: number;
  label: string;
  attention: boolean;
}

export function briefCountTiles(brief: MorningBrief, language: Language): BriefCountTile[] {
  return [
    { key: "attention", value: brief.attention_count, label: tx(language, "먼저 판단", "NEEDS YOU"), attention: brief.attention_count > 0 },
    { key: "review", value: brief.review_count, label: tx(language, "결과 검토", "REVIEW"), attention: false },
    { key: "in_progress", value: brief.in_progress_count, label: tx(language, "진행 중", "RUNNING"), attention: false },
    { key: "not_started", value: brief.not_started_count, label: tx(language, "시작 전", "NOT STARTED"), attention: false },
    { key: "reviewed", value: brief.reviewed_count, label: tx(language, "검토 완료", "REVIEWED"), attention: false },
  ];
}

// Offered only once the provider evidence is in view and the workspace observation is final.
export function reviewOffered(
  item: MorningBriefItem | null, detailLoaded: boolean, loading: boolean, detailError: string | null,
): boolean {
  if (item === null || !detailLoaded || loading || detailError !== null) return false;
  if (item.verdict !== "ready_to_review" || item.review_state === "reviewed") return false;
  return item.workspace_evidence === null || item.workspace_evidence.finalized;
}

// An item that needs the user can be marked reviewed once the user has dealt with it, whether or not
// its run left a record to open; one whose work ran again is read, not acted on.
export function attentionReviewOffered(item: MorningBriefItem): boolean {
  return item.verdict === "needs_attention" && !itemSuperseded(item) && item.review_state !== "reviewed";
}

// The visible files of a workspace observation and how many are left unshown.
export function visibleChanges(evidence: WorkspaceChangeEvidence, expanded: boolean) {
  const shown = expanded ? evidence.changed_files : evidence.changed_files.slice(0, 3);
  return { shown, more: evidence.changed_files.length - shown.length };
}

function validTime(text: string | null): number | null {
  if (text === null || text === "") return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

export function planItemStartText(item: NightPlanItemSummary, language: Language, now = Date.now()): string {
  if (item.started_at !== null) {
    return fill(tx(language, "{t} 시작", "Started {t}"), { t: pastRelativeTime(item.started_at, language, now) });
  }
  const notBefore = validTime(item.not_before_at);
  if (notBefore !== null && notBefore > now) {
    return fill(tx(language, "{t} 시작 가능", "Eligible {t}"), { t: futureRelativeTime(item.not_before_at, language, now) });
  }
  const latest = validTime(item.latest_start_at);
  if (latest !== null && latest <= now) return tx(language, "시작 시간창 종료", "Start window closed");
  if (item.waiting_kind !== null) {
    return fill(tx(language, "{t} 마지막 시작", "Latest start {t}"), { t: futureRelativeTime(item.latest_start_at, language, now) });
  }
  return tx(language, "지금 시작 가능", "Ready now");
}

// The brief's item of a planned draft: what the providers' records say of it, which the morning,
// the board and the watch read too.
export function briefItemOf(brief: MorningBrief | null, planId: string, draftId: string): MorningBriefItem | null {
  return brief?.items.find((item) => item.plan_id === planId && item.draft_id === draftId) ?? null;
}

// The ledger's state of a planned item, unless the brief tells what became of its run: a ledger
// whose coordinator stopped may still say running.
export function planItemWaitText(item: NightPlanItemSummary, language: Language, told: MorningBriefItem | null = null): string {
  if (told !== null && told.verdict !== "not_started") return itemStatusText(told, language);
  if (item.waiting_kind === "workspace") return tx(language, "작업공간 대기", "Workspace wait");
  if (item.waiting_kind === "capacity") return tx(language, "사용량 대기", "Capacity wait");
  return planItemStateText(item.state, language);
}

export function planItemLine(
  item: NightPlanItemSummary, language: Language, now = Date.now(), told: MorningBriefItem | null = null,
): string {
  const budget = fill(tx(language, "최대 {h}시간", "{h}h max"), { h: item.time_budget_hours });
  return `${planItemWaitText(item, language, told)} · ${planItemStartText(item, language, now)} · ${budget}`;
}

// The brief a review or reopen is recorded against; without a latest plan there is nothing to record.
export function reviewableBrief(brief: MorningBrief | null, reopening: boolean, language: Language): MorningBrief {
  if (brief === null || brief.plan_id === null || brief.plan_id === "") {
    throw reopening
      ? tx(language, "다시 열 최신 밤 계획이 없습니다.", "There is no latest night plan to reopen.")
      : tx(language, "검토할 최신 밤 계획이 없습니다.", "There is no latest night plan to review.");
  }
  return brief;
}
