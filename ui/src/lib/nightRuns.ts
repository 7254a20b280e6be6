// Texts of the night-run history and the evidence panel, kept apart from the components so the
// rules can be tested without drawing anything.
import type { MorningBrief, MorningBriefItem, NightRunDetail, NightRunRecord, NightRunVerdict } from "../types/records";
import { fill, tx, type Language } from "./i18n";
import { pastRelativeTime } from "./format";
import { itemStatusText, itemSuperseded } from "./morning";

export type RunTone = "running" | "done" | "ready" | "blocked" | "unknown";

export function runStatus(status: string, language: Language): { text: string; tone: RunTone } {
  switch (status) {
    case "running": return { text: tx(language, "실행 중", "Running"), tone: "running" };
    case "done": return { text: tx(language, "완료", "Completed"), tone: "done" };
    case "ready": return { text: tx(language, "대기 중", "Queued"), tone: "ready" };
    case "blocked":
    case "review": return { text: tx(language, "사람 확인", "Needs you"), tone: "blocked" };
    default: return { text: status, tone: "unknown" };
  }
}

function approvedAt(item: MorningBriefItem): number {
  const at = Date.parse(item.plan_approved_at);
  return Number.isNaN(at) ? -Infinity : at;
}

// The morning's item that took this run's record; of a draft approved again on later nights, the
// latest night's.
export function briefItemOfRun(
  brief: MorningBrief | null,
  run: Pick<NightRunRecord, "surface" | "task_id" | "thread_id">,
): MorningBriefItem | null {
  let found: MorningBriefItem | null = null;
  for (const item of brief?.items ?? []) {
    if (item.surface !== run.surface || item.task_id !== run.task_id) continue;
    if (item.thread_id !== null && run.thread_id !== null && item.thread_id !== run.thread_id) continue;
    if (found === null || approvedAt(item) > approvedAt(found)) found = item;
  }
  return found;
}

function toneOfItem(item: MorningBriefItem): RunTone {
  if (item.review_state === "reviewed" || itemSuperseded(item)) return "done";
  switch (item.verdict) {
    case "needs_attention": return "blocked";
    case "ready_to_review": return "ready";
    case "in_progress": return "running";
    default: return "unknown";
  }
}

// The history says of a run what the morning says of it: its verdict and the user's review. A run
// the morning has not judged yet reads as its route tells, and one still going keeps the route's
// live word. Without the morning's item, a run that ended "done" while the night's own rules refused
// it calls is not read as completed: the morning would hold it for the user.
export function runStatusOf(
  run: Pick<NightRunRecord, "status" | "refused_count" | "refusals_uncounted">,
  language: Language,
  told: MorningBriefItem | null = null,
): { text: string; tone: RunTone } {
  const live = run.status === "running" || run.status === "ready";
  if (told !== null && told.verdict !== "not_started" && !(live && told.verdict === "in_progress")) {
    return { text: itemStatusText(told, language), tone: toneOfItem(told) };
  }
  const refused = (run.refused_count ?? 0) > 0 || run.refusals_uncounted !== null;
  return runStatus(run.status === "done" && refused ? "review" : run.status, language);
}

export function activeRunCount(runs: readonly NightRunRecord[]): number {
  return runs.filter((run) => run.status === "running" || run.status === "ready").length;
}

export function runKey(run: Pick<NightRunRecord, "surface" | "task_id">): string {
  return `${run.surface}:${run.task_id}`;
}

// A missing time reads "시각 없음", not the generic relative-time fallback.
export function pastTimeOrNone(text: string | null, language: Language, now = Date.now()): string {
  if (text === null) return tx(language, "시각 없음", "Time unavailable");
  return pastRelativeTime(text, language, now);
}

export function runTime(run: NightRunRecord, language: Language, now = Date.now()): string {
  return pastTimeOrNone(run.completed_at ?? run.started_at ?? run.created_at, language, now);
}

// What links the card to the tool's own record. A Claude run keeps no run or turn of its own: its
// session (the fork) is the run, named so the user can open it in Claude Code.
export function runFooter(run: NightRunRecord, language: Language): string {
  if (run.run_id === null && run.turn_id === null && run.surface === "claude" && run.session_id !== null) {
    return `session ${run.session_id}`;
  }
  const waiting = run.status === "running" || run.status === "ready";
  const link = run.run_id !== null
    ? `run ${run.run_id}`
    : run.turn_id !== null
      ? tx(language, "turn 연결", "turn linked")
      : waiting ? tx(language, "run 대기", "run pending") : tx(language, "run 기록 없음", "no run recorded");
  return run.session_id !== null ? link + tx(language, " · session 연결", " · session linked") : link;
}

export function secondsText(seconds: number | null, language: Language): string {
  if (seconds === null) return tx(language, "진행 중", "In progress");
  if (seconds < 60) return fill(tx(language, "{s}초", "{s}s"), { s: seconds });
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (h > 0) return fill(tx(language, "{h}시간 {m}분", "{h}h {m}m"), { h, m });
  return fill(tx(language, "{m}분", "{m}m"), { m });
}

export function verdictText(verdict: NightRunVerdict | string, language: Language): string {
  switch (verdict) {
    case "in_progress": return tx(language, "아직 실행 중", "Still running");
    case "ready_to_review": return tx(language, "검토할 결과 있음", "Ready to review");
    case "needs_attention": return tx(language, "사람 확인 필요", "Needs you");
    case "uncertain": return tx(language, "판정 불확실", "Uncertain");
    default: return verdict;
  }
}

export function contractCaption(detail: NightRunDetail, language: Language): string {
  const mode = detail.surface !== "hermes" ? "structured turn" : detail.goal_mode ? "goal loop" : "goal single";
  const budget = detail.max_runtime_seconds === null
    ? tx(language, "provider에 시간 예산 미기록", "No provider time budget recorded")
    : secondsText(detail.max_runtime_seconds, language);
  return `${mode} · ${budget}`;
}

const EVENT_TEXTS: Record<string, [string, string]> = {
  submitted: ["계약 전달", "Contract submitted"],
  agent_message: ["Codex 인계 응답", "Provider handoff response"],
  task_complete: ["Codex turn 완료", "Provider turn completed"],
  turn_aborted: ["Codex turn 중단", "Provider turn aborted"],
  task_failed: ["Codex turn 실패", "Provider turn failed"],
  created: ["작업 생성", "Task created"],
  claimed: ["실행 권한 획득", "Run claimed"],
  spawned: ["작업자 시작", "Worker started"],
  heartbeat: ["작업자 생존 신호", "Worker heartbeat"],
  completed: ["실행 완료", "Run completed"],
  blocked: ["작업 차단", "Run blocked"],
  timed_out: ["시간 초과", "Timed out"],
  crashed: ["작업자 종료", "Worker exited"],
  spawn_failed: ["시작 실패", "Start failed"],
  scheduled: ["재실행 예약", "Retry scheduled"],
  reclaimed: ["실행 권한 회수", "Run reclaimed"],
};

export function eventText(kind: string, language: Language): string {
  const texts = Object.hasOwn(EVENT_TEXTS, kind) ? EVENT_TEXTS[kind] : undefined;
  return texts === undefined ? kind : tx(language, texts[0], texts[1]);
}

// The section headings a night contract is written with ("Constraints" on its own line, or
// "Constraints:" before its text in a board task's body).
const CONTRACT_HEADINGS = new Set([
  "overnight goal", "outcome", "verification", "constraints", "boundaries", "stop and report when", "stop when",
  "morning report",
]);

function headingOf(line: string): { name: string; rest: string } | null {
  const match = /^\s*([A-Za-z][A-Za-z ]*?)\s*(:\s*(.*))?$/.exec(line);
  if (match === null || !CONTRACT_HEADINGS.has(match[1].toLowerCase())) return null;
  return { name: match[1], rest: (match[3] ?? "").trim() };
}

// The contract body as shown in the evidence panel: a heading with nothing under it before the
// next heading or the end (a cut body, an empty field) is left out with the blank lines it held.
export function contractBodyText(body: string): string {
  const lines = body.split("\n");
  const kept: string[] = [];
  for (let index = 0; index < lines.length; index += 1) {
    const heading = headingOf(lines[index]);
    if (heading !== null && heading.rest === "") {
      let next = index + 1;
      while (next < lines.length && lines[next].trim() === "") next += 1;
      if (next >= lines.length || headingOf(lines[next]) !== null) {
        index = next - 1;
        continue;
      }
    }
    kept.push(lines[index]);
  }
  while (kept.length > 0 && kept[kept.length - 1].trim() === "") kept.pop();
  return kept.join("\n");
}
