import { describe, expect, test } from "vitest";
import {
  BOARD_LANES, cardTimeText, humanGateLabel, laneTitle, originLabel, providerName, sourceStateLabel,
} from "../../src/lib/labels";
import { nightAttention } from "../../src/lib/inbox";
import type { Language } from "../../src/lib/i18n";
import type { HumanGateKind, WorkItem, WorkItemOrigin } from "../../src/types/records";

const HANGUL = /[\uac00-\ud7a3]/;
const LANGUAGES: Language[] = ["ko", "en"];

function item(overrides: Partial<WorkItem>): WorkItem {
  return {
    id: "project:/home/dev/work/api", origin: "inferred_session", source_id: "api", project: "api", title: "Fix the rate limit",
    state: "ready", source_state: "idle", provider: "codex", workspace: "/home/dev/work/api", updated_at: null, starts_at: null, priority: null,
    assignee: null, model_override: null, session_ids: [], human_gate: null, human_gate_reason: null, evidence: [], ...overrides,
  };
}

// Every state tag the core puts on a card: a night item's verdict, a project's newest session
// status, a Kanban task's status.
const CARD_TAGS: [string, Partial<WorkItem>][] = [
  ...["needs_attention", "ready_to_review", "in_progress", "not_started"].map((tag): [string, Partial<WorkItem>] =>
    [`night ${tag}`, { id: "night:kdl-portfolio-1:night:1:api:codex:native", source_state: tag }]),
  ...["running", "waiting", "needs_input", "blocked", "completed", "failed", "idle", "unknown"].map((tag): [string, Partial<WorkItem>] =>
    [`session ${tag}`, { source_state: tag }]),
  ...["triage", "todo", "scheduled", "ready", "running", "blocked", "review", "done"].map((tag): [string, Partial<WorkItem>] =>
    [`kanban ${tag}`, { id: `hermes-kanban:main:t-${tag}`, origin: "hermes_kanban", source_state: tag, provider: "hermes" }]),
];

describe("the board's card labels, in both languages", () => {
  test.each(CARD_TAGS.flatMap(([name, fields]) => LANGUAGES.map((language) => [name, language, fields] as const)))(
    "%s in %s is a word of the language, not the tag",
    (_, language, fields) => {
      const label = sourceStateLabel(item(fields), language);
      expect(label).not.toBe(fields.source_state);
      expect(label).not.toMatch(/_/);
      expect(HANGUL.test(label)).toBe(language === "ko");
    },
  );

  test("a night item's tag reads as the morning reads its verdict", () => {
    const night = item({ id: "night:p:d", source_state: "needs_attention" });
    expect(sourceStateLabel(night, "en")).toBe("Needs you first");
    expect(sourceStateLabel(night, "ko")).toBe("먼저 판단");
  });

  test("a Kanban status the adapter does not know is the board's own word, as it stands", () => {
    const task = item({ id: "hermes-kanban:main:t-9", origin: "hermes_kanban", source_state: "Ready" });
    for (const language of LANGUAGES) expect(sourceStateLabel(task, language)).toBe("Ready");
  });

  test.each(LANGUAGES)("the rail and gate labels are words of %s", (language) => {
    const labels = [
      ...BOARD_LANES.map((lane) => laneTitle(lane.state, language)),
      ...(["inferred_session"] as WorkItemOrigin[]).map((origin) => originLabel(origin, language)),
      ...(["decision", "external_action", "capability", "conflict"] as HumanGateKind[]).map((gate) => humanGateLabel(gate, language)),
    ];
    for (const label of labels) {
      expect(label).not.toMatch(/_/);
      expect([label, HANGUL.test(label)]).toEqual([label, language === "ko"]);
    }
    // Names stay names in both languages.
    expect(originLabel("hermes_kanban", language)).toBe("Hermes Kanban");
    expect(providerName("openclaw")).toBe("OpenClaw");
  });
});

describe("the night's items in the inbox's needs-me section", () => {
  const board: WorkItem[] = [
    item({ id: "night:p1:api", state: "needs_me", source_state: "needs_attention", provider: "codex", project: "api" }),
    item({ id: "night:p1:web", state: "review", source_state: "ready_to_review", provider: "claude", project: "web" }),
    item({ id: "night:p1:docs", state: "needs_me", source_state: "needs_attention", provider: "claude", project: "docs", title: "Write the guide", workspace: "/home/dev/work/docs" }),
    // Built from the user's own sessions, which the inbox lists already.
    item({ id: "project:/home/dev/work/app", state: "needs_me", source_state: "needs_input", project: "app" }),
    item({ id: "hermes-kanban:main:t-1", origin: "hermes_kanban", state: "needs_me", source_state: "triage", provider: "hermes" }),
  ];
  const projects = (items: WorkItem[]) => items.map((entry) => entry.project);

  test.each<[string, "all" | "codex" | "claude", string, string[]]>([
    ["every night item that needs the user", "all", "", ["api", "docs"]],
    ["only the chosen source's", "claude", "", ["docs"]],
    ["matched by title", "all", "GUIDE", ["docs"]],
    ["matched by project", "all", "api", ["api"]],
    ["nothing matched", "all", "nothing", []],
  ])("%s", (_, filter, search, expected) => {
    expect(projects(nightAttention(board, filter, search, "en"))).toEqual(expected);
  });
});

// An approved night item that waits reads when the plan lets it start, never "time unknown"; a
// card without a start reads its last change as before.
describe("card time", () => {
  const now = Date.parse("2026-12-15T01:00:00Z");
  const waiting = { id: "night:kdl-portfolio-1:a", state: "waiting" as const, source_state: "not_started" };
  test.each([
    ["a start two hours ahead", { ...waiting, starts_at: "2026-12-15T03:00:00Z" }, "2시간 후 시작 가능", "Eligible in 2h"],
    ["a retry in 20 minutes", { ...waiting, starts_at: "2026-12-15T01:20:00+00:00" }, "20분 후 시작 가능", "Eligible in 20m"],
    ["a start already passed", { ...waiting, starts_at: "2026-12-15T00:00:00Z" }, "1시간 전부터 시작 가능", "Eligible since 1h ago"],
    ["a start that is not a time", { ...waiting, starts_at: "soon" }, "시각 불명", "Time unknown"],
    ["no start and no change", { ...waiting, starts_at: null }, "시각 불명", "Time unknown"],
    ["a session's last change", { updated_at: "2026-12-15T00:30:00Z" }, "30분 전", "30m ago"],
  ])("%s", (_name, fields, ko, en) => {
    expect(cardTimeText(item(fields), "ko", now)).toBe(ko);
    expect(cardTimeText(item(fields), "en", now)).toBe(en);
  });
});
