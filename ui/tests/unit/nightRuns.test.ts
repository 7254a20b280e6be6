import { describe, expect, test } from "vitest";
import type { MorningBrief, MorningBriefItem, NightRunDetail, NightRunRecord } from "../../src/types/records";
import {
  activeRunCount, briefItemOfRun, contractBodyText, contractCaption, eventText, runFooter, runStatus, runStatusOf, runTime,
  secondsText,
} from "../../src/lib/nightRuns";
import { previewMorningBrief, previewRunHistory } from "../../src/preview";

const base: NightRunRecord = previewRunHistory("en").runs[0];
const run = (fields: Partial<NightRunRecord>): NightRunRecord => ({ ...base, ...fields });
const baseItem: MorningBriefItem = previewMorningBrief("en").items[1];
const told = (fields: Partial<MorningBriefItem>): MorningBriefItem => ({
  ...baseItem, superseded_by: null, superseded_kind: null, review_state: "unreviewed", ...fields,
});

describe("run cards", () => {
  test("statuses map to their text and tone; anything else comes as it is", () => {
    expect(runStatus("running", "ko")).toEqual({ text: "실행 중", tone: "running" });
    expect(runStatus("review", "en")).toEqual({ text: "Needs you", tone: "blocked" });
    expect(runStatus("ready", "en")).toEqual({ text: "Queued", tone: "ready" });
    expect(runStatus("Done", "en")).toEqual({ text: "Done", tone: "unknown" });
  });

  // The morning holds a run the rules refused for the user, whatever the route reported.
  test.each([
    ["done, nothing refused", { status: "done", refused_count: 0, refusals_uncounted: null }, "완료", "done"],
    ["done, the route tells nothing of refusals", { status: "done", refused_count: null, refusals_uncounted: null }, "완료", "done"],
    ["done, two calls refused", { status: "done", refused_count: 2, refusals_uncounted: null }, "사람 확인", "blocked"],
    ["done, refusals not all counted", { status: "done", refused_count: 0, refusals_uncounted: "line too long" }, "사람 확인", "blocked"],
    ["blocked with refusals", { status: "blocked", refused_count: 1, refusals_uncounted: null }, "사람 확인", "blocked"],
    ["running with refusals so far", { status: "running", refused_count: 1, refusals_uncounted: null }, "실행 중", "running"],
  ] as const)("a run %s reads as the morning reads it", (_name, fields, text, tone) => {
    expect(runStatusOf(run(fields), "ko")).toEqual({ text, tone });
  });

  // The history and the morning say the same of a run the morning has judged.
  const refusedOnly = { status: "done", refused_count: 2, refusals_uncounted: null };
  test.each([
    ["a refusal-only run the user marked reviewed", refusedOnly, { verdict: "needs_attention", review_state: "reviewed" }, "검토 완료", "done"],
    ["a run with a change and a refusal", refusedOnly, { verdict: "ready_to_review" }, "결과 검토", "ready"],
    ["a reviewed result whose evidence changed since", { status: "done", refused_count: 0 }, { verdict: "ready_to_review", review_state: "evidence_changed" }, "결과 변경", "ready"],
    ["a clean run the morning holds for the user", { status: "done", refused_count: 0 }, { verdict: "needs_attention" }, "먼저 판단", "blocked"],
    ["a run whose record still settles", { status: "done", refused_count: 0 }, { verdict: "in_progress" }, "진행 중", "running"],
    ["a run still going keeps the route's word", { status: "running", refused_count: 1 }, { verdict: "in_progress" }, "실행 중", "running"],
    ["a run the morning has not judged", refusedOnly, { verdict: "not_started" }, "사람 확인", "blocked"],
    ["a run a later night ran again", refusedOnly, { verdict: "needs_attention", superseded_by: "plan-2", superseded_kind: "later_night" }, "이후 밤에 다시 실행", "done"],
  ] as const)("%s reads as the morning reads it", (_name, fields, item, text, tone) => {
    expect(runStatusOf(run(fields), "ko", told(item))).toEqual({ text, tone });
  });

  test("a run takes the morning item of its own record, the latest night's of a draft approved again", () => {
    const brief = (items: MorningBriefItem[]): MorningBrief => ({ ...previewMorningBrief("en"), items });
    const mine = { surface: "claude", task_id: "key-1", thread_id: null } as const;
    const earlier = told({ surface: "claude", task_id: "key-1", plan_approved_at: "2026-03-01T22:00:00+00:00", verdict: "needs_attention" });
    const later = told({ surface: "claude", task_id: "key-1", plan_approved_at: "2026-03-02T22:00:00+00:00", verdict: "ready_to_review" });
    const otherRoute = told({ surface: "codex", task_id: "key-1", plan_approved_at: "2026-03-03T22:00:00+00:00" });
    expect(briefItemOfRun(brief([later, earlier, otherRoute]), mine)).toBe(later);
    expect(briefItemOfRun(brief([earlier, later]), mine)).toBe(later);
    expect(briefItemOfRun(brief([otherRoute]), mine)).toBeNull();
    expect(briefItemOfRun(null, mine)).toBeNull();
    const threaded = told({ surface: "codex", task_id: "t-1", thread_id: "thread-a" });
    expect(briefItemOfRun(brief([threaded]), { surface: "codex", task_id: "t-1", thread_id: "thread-b" })).toBeNull();
    expect(briefItemOfRun(brief([threaded]), { surface: "codex", task_id: "t-1", thread_id: "thread-a" })).toBe(threaded);
  });

  test("the active counter counts every run, not only the four cards", () => {
    const runs = ["running", "ready", "done", "running", "blocked", "ready"].map((status) => run({ status }));
    expect(activeRunCount(runs)).toBe(4);
  });

  test("the time is the first present of completed, started and created", () => {
    const now = Date.parse("2026-03-01T12:00:00Z");
    const times = { completed_at: null, started_at: null, created_at: null };
    expect(runTime(run({ ...times }), "ko", now)).toBe("시각 없음");
    expect(runTime(run({ ...times, created_at: "2026-03-01T10:00:00+00:00" }), "en", now)).toBe("2h ago");
    expect(runTime(run({ ...times, created_at: "2026-03-01T10:00:00+00:00", started_at: "2026-03-01T11:00:00+00:00" }), "en", now))
      .toBe("1h ago");
  });

  test.each([
    ["a Hermes run", { surface: "hermes", status: "done", run_id: 7 }, "run 7"],
    ["a Codex turn", { surface: "codex", status: "done", turn_id: "t", session_id: "s" }, "turn linked · session linked"],
    ["a queued Hermes task", { surface: "hermes", status: "ready" }, "run pending"],
    ["a running Codex turn not yet linked", { surface: "codex", status: "running", session_id: "s" }, "run pending · session linked"],
    ["an ended Hermes task that never ran", { surface: "hermes", status: "done" }, "no run recorded"],
    ["a completed Claude run names its session", { surface: "claude", status: "done", session_id: "fork-1" }, "session fork-1"],
    ["a running Claude run names its session", { surface: "claude", status: "running", session_id: "fork-1" }, "session fork-1"],
    ["a blocked Claude run without a session", { surface: "claude", status: "blocked" }, "no run recorded"],
  ] as const)("footer: %s", (_, fields, expected) => {
    const none = { run_id: null, turn_id: null, session_id: null };
    expect(runFooter(run({ ...none, ...fields }), "en")).toBe(expected);
  });

  test("the footer's words follow the language", () => {
    const none = { run_id: null, turn_id: null, session_id: null };
    expect(runFooter(run({ ...none, surface: "codex", status: "done", turn_id: "t" }), "ko")).toBe("turn 연결");
    expect(runFooter(run({ ...none, surface: "hermes", status: "done" }), "ko")).toBe("run 기록 없음");
  });
});

describe("evidence panel", () => {
  test("durations read in seconds, minutes, or hours and minutes", () => {
    expect(secondsText(null, "en")).toBe("In progress");
    expect(secondsText(59, "ko")).toBe("59초");
    expect(secondsText(60, "en")).toBe("1m");
    expect(secondsText(9000, "en")).toBe("2h 30m");
    expect(secondsText(3600, "ko")).toBe("1시간 0분");
  });

  test("the contract caption names the mode in English and the time budget", () => {
    const hermes = { surface: "hermes", goal_mode: true, max_runtime_seconds: null } as NightRunDetail;
    expect(contractCaption(hermes, "en")).toBe("goal loop · No provider time budget recorded");
    expect(contractCaption({ ...hermes, goal_mode: false, max_runtime_seconds: 5400 }, "ko")).toBe("goal single · 1시간 30분");
    expect(contractCaption({ ...hermes, surface: "codex", max_runtime_seconds: 120 }, "en")).toBe("structured turn · 2m");
  });

  test("known event kinds are named; others come as they are", () => {
    expect(eventText("spawned", "ko")).toBe("작업자 시작");
    expect(eventText("crashed", "en")).toBe("Worker exited");
    expect(eventText("toString", "en")).toBe("toString");
    expect(eventText("custom_kind", "ko")).toBe("custom_kind");
  });
});

describe("the contract body", () => {
  test.each([
    ["a heading cut off at the end", "Outcome\nTests pass.\n\nConstraints", "Outcome\nTests pass."],
    ["a heading with only blank lines before the next", "Outcome\nTests pass.\n\nConstraints\n\n\nBoundaries\nOnly src/.", "Outcome\nTests pass.\n\nBoundaries\nOnly src/."],
    ["an empty field of a board task", "Outcome: Tests pass.\nConstraints: \nStop when: stuck", "Outcome: Tests pass.\nStop when: stuck"],
    ["every heading with text", "Constraints\nKeep behaviour.\n\nBoundaries\nOnly src/.", "Constraints\nKeep behaviour.\n\nBoundaries\nOnly src/."],
    ["a heading word inside prose", "Check the outcome\nConstraints matter here.", "Check the outcome\nConstraints matter here."],
    ["nothing but empty headings", "Outcome\n\nConstraints:", ""],
  ])("%s", (_name, body, shown) => {
    expect(contractBodyText(body)).toBe(shown);
  });
});
