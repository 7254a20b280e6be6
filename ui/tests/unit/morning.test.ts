import { describe, expect, test } from "vitest";
import type { MorningBriefItem, NightPlanItemSummary, WorkspaceChangeEvidence } from "../../src/types/records";
import {
  changeText, itemMainText, itemNightText, itemRefusalText, itemStatusText, itemTimeText,
  attentionReviewOffered, briefCountTiles, briefItemOf, planItemLine, planItemStartText, reviewOffered, reviewableBrief, visibleChanges,
} from "../../src/lib/morning";
import { previewMorningBrief } from "../../src/preview";

const NOW = Date.parse("2026-03-02T07:00:00Z");
const at = (minutes: number) => new Date(NOW + minutes * 60_000).toISOString();

const BASE: MorningBriefItem = previewMorningBrief("en").items[1];

function item(overrides: Partial<MorningBriefItem>): MorningBriefItem {
  return { ...BASE, ...overrides };
}

function evidence(finalized: boolean, files = 0): WorkspaceChangeEvidence {
  return {
    ...(BASE.workspace_evidence as WorkspaceChangeEvidence),
    finalized,
    changed_files: Array.from({ length: files }, (_, i) => ({ path: `f${i}`, before_status: null, after_status: "??", change: "added" })),
  };
}

describe("an inbox item's texts", () => {
  test.each([
    ["reviewed beats every verdict", { review_state: "reviewed", verdict: "needs_attention" }, "Reviewed"],
    ["a changed review of a ready result", { review_state: "evidence_changed", verdict: "ready_to_review" }, "Evidence changed"],
    ["a changed review of a running item reads its verdict", { review_state: "evidence_changed", verdict: "in_progress" }, "Still running"],
    ["an unreviewed attention item", { review_state: "unreviewed", verdict: "needs_attention" }, "Needs you first"],
    ["an attention item whose work a later night ran", { verdict: "needs_attention", superseded_by: "kdl-portfolio-2" }, "Ran again on a later night"],
    ["an attention item a later run answered by ending well", { verdict: "needs_attention", superseded_by: "card:t-2", superseded_kind: "later_run" }, "Ran again and ended well"],
    ["a later night changes nothing but attention", { verdict: "ready_to_review", superseded_by: "kdl-portfolio-2" }, "Review result"],
    ["not started", { review_state: "unreviewed", verdict: "not_started" }, "Not started"],
    ["an unknown verdict as it comes", { review_state: "unreviewed", verdict: "mystery" }, "mystery"],
  ] as const)("status: %s", (_, overrides, expected) => {
    expect(itemStatusText(item(overrides as Partial<MorningBriefItem>), "en")).toBe(expected);
  });

  test.each([
    ["attention takes the error first", "needs_attention", { error: "E", verdict_reason: "R", summary: "S" }, "E"],
    ["attention falls back to the reason", "needs_attention", { error: null, verdict_reason: "R", summary: "S" }, "R"],
    ["attention with an empty reason takes the summary", "needs_attention", { error: null, verdict_reason: "", summary: "S" }, "S"],
    ["a result takes the summary first", "ready_to_review", { error: "E", verdict_reason: "R", summary: "S" }, "S"],
    ["a result without summary takes the error", "ready_to_review", { error: "E", verdict_reason: "R", summary: null }, "E"],
    ["nothing at all", "in_progress", { error: null, verdict_reason: "", summary: null }, null],
  ] as const)("main text: %s", (_, verdict, fields, expected) => {
    expect(itemMainText(item({ verdict, ...fields }))).toBe(expected);
  });

  test.each([
    ["nothing refused", 0, [], "en", null],
    ["every refusal shown", 2, ["Bash(rm notes.txt)", "Bash(curl http://x.test)"], "en",
      "Refused by the night's rules: 2 · Bash(rm notes.txt), Bash(curl http://x.test)"],
    ["the rest counted past the first few", 5, ["Bash(rm a)", "Bash(rm b)", "Bash(rm c)"], "en",
      "Refused by the night's rules: 5 · Bash(rm a), Bash(rm b), Bash(rm c) and 2 more"],
    ["Korean", 4, ["Bash(rm a)"], "ko", "밤 규칙이 거부한 호출 4개 · Bash(rm a) 외 3개"],
    ["a count without names", 1, [], "en", "Refused by the night's rules: 1"],
  ] as const)("refusals: %s", (_, count, calls, language, expected) => {
    expect(itemRefusalText(item({ refused_count: count, refused_calls: [...calls] }), language)).toBe(expected);
  });

  test("refusals that could not all be counted are never shown as a count", () => {
    const uncounted = item({ refused_count: 0, refused_calls: [], refusals_uncounted: "line too long" });
    expect(itemRefusalText(uncounted, "en")).toBe("Refusals could not be counted");
    expect(itemRefusalText({ ...uncounted, refused_count: 3 }, "ko")).toBe("거부된 호출 수를 셀 수 없음");
  });

  test("the time prefers completion, then start, else says it is unknown", () => {
    expect(itemTimeText(item({ completed_at: at(-120), started_at: at(-300) }), "en", NOW)).toBe("2h ago");
    expect(itemTimeText(item({ completed_at: null, started_at: at(-300) }), "en", NOW)).toBe("5h ago");
    expect(itemTimeText(item({ completed_at: null, started_at: null }), "ko", NOW)).toBe("시각 없음");
  });
});

describe("the night an item belongs to", () => {
  test.each([
    ["en", "2026-12-14T22:00:00+00:00", "Night approved Dec 14, 22:00"],
    ["ko", "2026-12-14T22:00:00+00:00", "12월 14일 22:00 승인한 밤"],
    ["en", "2026-12-15T00:05:00Z", "Night approved Dec 15, 00:05"],
  ] as const)("%s %s", (language, approved, text) => {
    expect(itemNightText(item({ plan_approved_at: approved }), language, "UTC")).toBe(text);
  });

  test("two nights of the same project read apart; a night without a time has no label", () => {
    const first = itemNightText(item({ plan_approved_at: "2026-12-13T22:00:00Z" }), "en", "UTC");
    const second = itemNightText(item({ plan_approved_at: "2026-12-14T22:00:00Z" }), "en", "UTC");
    expect(first).not.toBe(second);
    expect(itemNightText(item({ plan_approved_at: "" }), "en")).toBeNull();
    expect(itemNightText(item({ plan_approved_at: "not a time" }), "ko")).toBeNull();
  });
});

describe("when the review action is offered", () => {
  const ready = item({ verdict: "ready_to_review", review_state: "unreviewed", workspace_evidence: evidence(true) });
  test.each([
    ["a ready item with final evidence and its detail", ready, true, false, null, true],
    ["an item without workspace evidence", item({ ...ready, workspace_evidence: null }), true, false, null, true],
    ["a changed review", item({ ...ready, review_state: "evidence_changed" }), true, false, null, true],
    ["before the detail has loaded", ready, false, true, null, false],
    ["after the detail failed", ready, false, false, "boom", false],
    ["while interim evidence is still observed", item({ ...ready, workspace_evidence: evidence(false) }), true, false, null, false],
    ["for an item that needs attention", item({ ...ready, verdict: "needs_attention" }), true, false, null, false],
    ["for an item already reviewed", item({ ...ready, review_state: "reviewed" }), true, false, null, false],
    ["with nothing selected", null, true, false, null, false],
  ] as const)("%s", (_, subject, loaded, loading, error, expected) => {
    expect(reviewOffered(subject, loaded, loading, error)).toBe(expected);
  });
});

describe("when an item that needs the user can be marked reviewed", () => {
  test.each([
    ["an item that needs the user", { verdict: "needs_attention", review_state: "unreviewed", superseded_by: null }, true],
    ["one whose review is reopened", { verdict: "needs_attention", review_state: "evidence_changed", superseded_by: null }, true],
    ["one already reviewed", { verdict: "needs_attention", review_state: "reviewed", superseded_by: null }, false],
    ["one whose work ran again", { verdict: "needs_attention", review_state: "unreviewed", superseded_by: "kdl-portfolio-2" }, false],
    ["a result to review", { verdict: "ready_to_review", review_state: "unreviewed", superseded_by: null }, false],
    ["a run still going", { verdict: "in_progress", review_state: "unreviewed", superseded_by: null }, false],
  ] as const)("%s", (_, overrides, expected) => {
    expect(attentionReviewOffered(item(overrides as Partial<MorningBriefItem>))).toBe(expected);
  });
});

describe("workspace files", () => {
  test.each([
    [2, false, 2, 0],
    [3, false, 3, 0],
    [5, false, 3, 2],
    [5, true, 5, 0],
  ])("%i files, expanded %s: %i shown, %i more", (files, expanded, shown, more) => {
    const result = visibleChanges(evidence(true, files), expanded);
    expect([result.shown.length, result.more]).toEqual([shown, more]);
  });

  test("known changes are named, unknown ones pass through", () => {
    expect(changeText("lost", "ko")).toBe("변경 유실");
    expect(changeText("typechange", "en")).toBe("typechange");
  });
});

describe("a plan item's line", () => {
  const pending: NightPlanItemSummary = {
    draft_id: "d", project: "p", surface: "claude", capacity_pool: "claude_subscription", state: "pending",
    starts_after_hours: 0, time_budget_hours: 2, not_before_at: at(-10), latest_start_at: at(180), started_at: null,
    completed_at: null, idempotency_key: "k", error: null, waiting_reason: null, waiting_kind: null, waiting_retry_at: null,
  };
  test.each([
    ["a capacity wait after its earliest start", { waiting_kind: "capacity" }, "Capacity wait · Latest start in 3h · 2h max"],
    ["a workspace wait", { waiting_kind: "workspace" }, "Workspace wait · Latest start in 3h · 2h max"],
    ["a start wins over the start window", { state: "running", started_at: at(-90), latest_start_at: at(-30) }, "Running · Started 2h ago · 2h max"],
    ["not yet eligible", { not_before_at: at(75) }, "Scheduled · Eligible in 1h · 2h max"],
    ["a closed start window", { latest_start_at: at(-1), waiting_kind: "capacity" }, "Capacity wait · Start window closed · 2h max"],
    ["an unparsable earliest start is ignored", { not_before_at: "soon" }, "Scheduled · Ready now · 2h max"],
    ["an unknown state", { state: "paused" }, "paused · Ready now · 2h max"],
  ] as const)("%s", (_, overrides, expected) => {
    expect(planItemLine({ ...pending, ...overrides } as NightPlanItemSummary, "en", NOW)).toBe(expected);
  });

  // The ledger of a stopped coordinator still says running; the brief, reading the providers' own
  // records, says what became of the run, and the line says the same.
  const running = { ...pending, state: "running", started_at: at(-90) } as NightPlanItemSummary;
  test.each([
    ["a run the brief sees ended with a result", { verdict: "ready_to_review", review_state: "unreviewed" }, "Review result · Started 2h ago · 2h max"],
    ["a run the brief sees failed", { verdict: "needs_attention", review_state: "unreviewed", superseded_by: null }, "Needs you first · Started 2h ago · 2h max"],
    ["a run the brief sees still going", { verdict: "in_progress", review_state: "unreviewed" }, "Still running · Started 2h ago · 2h max"],
    ["a run the brief has not seen start keeps the ledger's words", { verdict: "not_started", review_state: "unreviewed" }, "Running · Started 2h ago · 2h max"],
  ] as const)("%s", (_, told, expected) => {
    expect(planItemLine(running, "en", NOW, item(told as Partial<MorningBriefItem>))).toBe(expected);
  });

  test("the brief's item is found by night and draft", () => {
    const brief = previewMorningBrief("en");
    const [first] = brief.items;
    expect(briefItemOf(brief, first.plan_id, first.draft_id)).toBe(first);
    expect(briefItemOf(brief, "another-night", first.draft_id)).toBeNull();
    expect(briefItemOf(brief, first.plan_id, "another-draft")).toBeNull();
    expect(briefItemOf(null, first.plan_id, first.draft_id)).toBeNull();
  });

  test("Korean reads the same order", () => {
    expect(planItemStartText({ ...pending, waiting_kind: "capacity" }, "ko", NOW)).toBe("3시간 후 마지막 시작");
  });
});

describe("the plan a review is recorded against", () => {
  test("a brief without a plan refuses in the user's language", () => {
    const empty = { ...previewMorningBrief("en"), plan_id: null };
    expect(() => reviewableBrief(empty, false, "en")).toThrow("There is no latest night plan to review.");
    expect(() => reviewableBrief(null, true, "ko")).toThrow("다시 열 최신 밤 계획이 없습니다.");
    const brief = previewMorningBrief("en");
    expect(reviewableBrief(brief, false, "en")).toBe(brief);
  });
});

describe("the morning's count tiles", () => {
  const brief = {
    ...previewMorningBrief("en"),
    attention_count: 1, review_count: 2, in_progress_count: 3, not_started_count: 4, reviewed_count: 5,
  };

  test.each([
    ["en", ["NEEDS YOU", "REVIEW", "RUNNING", "NOT STARTED", "REVIEWED"]],
    ["ko", ["먼저 판단", "결과 검토", "진행 중", "시작 전", "검토 완료"]],
  ] as const)("every count of the brief has its tile (%s)", (language, labels) => {
    const tiles = briefCountTiles(brief, language);
    expect(tiles.map((tile) => tile.label)).toEqual(labels);
    expect(tiles.map((tile) => tile.value)).toEqual([1, 2, 3, 4, 5]);
    expect(new Set(tiles.map((tile) => tile.key)).size).toBe(tiles.length);
  });

  test("only needs-you draws the eye, and only when something needs the user", () => {
    expect(briefCountTiles(brief, "en").map((tile) => tile.attention)).toEqual([true, false, false, false, false]);
    expect(briefCountTiles({ ...brief, attention_count: 0, not_started_count: 9 }, "en").some((tile) => tile.attention)).toBe(false);
  });
});
