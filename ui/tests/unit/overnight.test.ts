import { describe, expect, test } from "vitest";
import type { DispatchPreflight, NightRunDraft, NightScheduleSlot, OvernightPlan } from "../../src/types/records";
import {
  approvableItems, candidateInputs, commandPreviewLine, phraseMatches, protocolPreviewText, remainingPercent, waitText,
} from "../../src/lib/overnight";
import { previewPlan } from "../../src/preview";

// A plan of the sample's shape whose lanes, drafts and preflights the test lays out itself.
function planWith(lanes: { rank: number; ready: boolean; start?: number }[][]): OvernightPlan {
  const base = previewPlan("en", 7);
  const drafts: NightRunDraft[] = [];
  const preflights: DispatchPreflight[] = [];
  const schedule = lanes.map((slots) => ({
    capacity_pool: "codex_subscription" as const,
    planned_hours: 2,
    slots: slots.map(({ rank, ready, start }): NightScheduleSlot => {
      const draft = { ...base.run_drafts[0], id: `night:${rank}:p${rank}:codex:native`, candidate_rank: rank, route_id: "codex:native" };
      drafts.push(draft);
      preflights.push({ ...base.dispatch_preflights[0], draft_id: draft.id, state: ready ? "ready_for_approval" : "blocked" });
      return { candidate_rank: rank, project: `p${rank}`, route_id: "codex:native", starts_after_hours: start ?? 0, time_budget_hours: 1, wait_reasons: ["capacity_pool"] };
    }),
  }));
  return { ...base, run_drafts: drafts, dispatch_preflights: preflights, schedule: { ...base.schedule, lanes: schedule } };
}

describe("approvable items", () => {
  test("each lane gives its leading run of ready slots; a blocked first slot gives none", () => {
    const plan = planWith([
      [{ rank: 1, ready: true }, { rank: 2, ready: false }, { rank: 3, ready: true }],
      [{ rank: 4, ready: false }, { rank: 5, ready: true }],
      [{ rank: 6, ready: true }, { rank: 7, ready: true, start: 2 }],
    ]);
    expect(approvableItems(plan).map((p) => p.draft_id)).toEqual([
      "night:1:p1:codex:native", "night:6:p6:codex:native", "night:7:p7:codex:native",
    ]);
    expect(approvableItems(null)).toEqual([]);
  });

  test("the sample plan offers all three runs for the whole night", () => {
    expect(approvableItems(previewPlan("en", 7))).toHaveLength(3);
  });
});

describe("candidate lookups", () => {
  test("a candidate in the second slot of the second lane takes that slot's start and reasons", () => {
    const plan = planWith([[{ rank: 1, ready: true }], [{ rank: 3, ready: true }, { rank: 2, ready: true, start: 1.5 }]]);
    const inputs = candidateInputs(plan, 2);
    expect(inputs.startsAfterHours).toBe(1.5);
    expect(inputs.waitReasons).toEqual(["capacity_pool"]);
    expect(inputs.preflight?.draft_id).toBe("night:2:p2:codex:native");
  });

  test("a candidate without a slot starts at once, and one without a draft has no preflight", () => {
    const plan = planWith([[{ rank: 1, ready: true }]]);
    expect(candidateInputs(plan, 9)).toEqual({ startsAfterHours: 0, waitReasons: [], draft: null, preflight: null });
  });
});

describe("texts and preview lines", () => {
  test("wait text per reason, and the recheck text without reasons", () => {
    expect(waitText([], "en")).toBe("Recheck at the approved start");
    expect(waitText(["capacity_reset", "workspace"], "en")).toBe("Recheck after quota reset · After the shared workspace is free");
    expect(waitText(["capacity_pool"], "ko")).toBe("같은 구독의 앞 작업 종료 뒤");
  });

  test("an argument with white space is a JSON string literal; others are bare", () => {
    const line = commandPreviewLine({
      step: "s", program: "/usr/bin/codex", arguments: ["-c", '{"a": "b"}', "--json"], mutates_local_state: false, summary: "",
    });
    expect(line).toBe('/usr/bin/codex -c "{\\"a\\": \\"b\\"}" --json');
    expect(protocolPreviewText({ step: "s", method: "turn/start", params: { a: 1 }, mutates_local_state: true, summary: "" }))
      .toBe('{\n  "method": "turn/start",\n  "params": {\n    "a": 1\n  }\n}');
  });

  test("remaining usage is clamped to 0..100", () => {
    expect(remainingPercent({ label: "5h", used_percent: 100, resets_at: null })).toBe(0);
    expect(remainingPercent({ label: "5h", used_percent: -20, resets_at: null })).toBe(100);
    expect(remainingPercent({ label: "5h", used_percent: 37.5, resets_at: null })).toBe(62.5);
  });
});

describe("confirmation phrase", () => {
  test.each([
    ["exact", "alpha 시작 승인", true],
    ["trailing space", "alpha 시작 승인 ", false],
    ["other case", "Alpha 시작 승인", false],
    ["Hangul as conjoining jamo", "alpha \u1109\u1175\u110c\u1161\u11a8 \u1109\u1173\u11bc\u110b\u1175\u11ab", true],
    ["one letter off", "alpha 시작 승안", false],
  ])("%s", (_name, typed, expected) => {
    expect(phraseMatches(typed, "alpha 시작 승인")).toBe(expected);
  });
});
