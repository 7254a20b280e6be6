import { describe, expect, test } from "vitest";
import {
  MISSING_RUN_DETAIL, previewDispatchChallenge, previewMorningBrief, previewOverview, previewPlan,
  previewPlanHistory, previewPortfolioChallenge, previewRecoveryChallenge, previewReview, previewRunDetail,
  previewRunHistory, previewAssistantReply,
} from "../../src/preview";

const HANGUL = /[\u3131-\u318e\uac00-\ud7a3]/;

function count<T>(values: T[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const value of values) counts[String(value)] = (counts[String(value)] ?? 0) + 1;
  return counts;
}

describe("sample overview", () => {
  const overview = previewOverview("ko");

  test("twelve sessions over six providers and five projects", () => {
    const sessions = overview.snapshot.sessions;
    expect(sessions).toHaveLength(12);
    expect(count(sessions.map((s) => s.provider))).toEqual({ cursor: 3, claude: 3, codex: 2, grok: 2, hermes: 1, openclaw: 1 });
    expect(count(sessions.map((s) => s.status))).toEqual({ needs_input: 2, blocked: 1, running: 2, idle: 5, completed: 1, failed: 1 });
    expect(new Set(sessions.map((s) => s.repository)).size).toBe(5);
    for (const s of sessions) {
      expect(s.id).toBe(`${s.provider}:${s.native_id}`);
      expect(s.cwd).toBe(`/Users/you/projects/${s.repository}`);
      expect(s.status_confidence).toBe(s.status === "running" ? "observed" : "inferred");
    }
  });

  test("summaries in their own order, Cursor degraded with a message", () => {
    const providers = overview.snapshot.providers;
    expect(providers.map((p) => p.provider)).toEqual(["claude", "codex", "grok", "cursor", "hermes", "openclaw"]);
    expect(providers.filter((p) => p.state !== "ready").map((p) => [p.provider, p.state])).toEqual([["cursor", "degraded"]]);
    expect(providers.every((p) => p.installed && p.source_label === "preview")).toBe(true);
  });

  test("board, watch focus and context index", () => {
    const board = overview.control_board;
    expect(board.items.map((i) => i.state)).toEqual(["needs_me", "ready", "running", "review"]);
    expect(board.items[0]).toMatchObject({ origin: "hermes_kanban", human_gate: "external_action" });
    expect(overview.tamsel_watch.state).toBe("attention");
    expect(overview.tamsel_watch.focus?.work_item_id).toBe(board.items[0].id);
    expect(overview.context_index.projects).toHaveLength(1);
    expect(overview.context_index.projects[0].excerpts).toHaveLength(6);
  });
});

describe("translation of the samples", () => {
  test.each([
    ["overview", () => previewOverview("en")],
    ["run history", () => previewRunHistory("en")],
    ["plan history", () => previewPlanHistory("en")],
    ["morning brief", () => previewMorningBrief("en")],
    ["run detail", () => previewRunDetail("en", "t_91c2")],
  ])("the English %s holds no Korean text", (_name, build) => {
    expect(JSON.stringify(build())).not.toMatch(HANGUL);
  });

  test("the English plan keeps only the adapters' own Korean labels", () => {
    const plan = previewPlan("en", 7);
    const { dispatch_preflights: preflights, ...rest } = plan;
    expect(JSON.stringify(rest)).not.toMatch(HANGUL);
    expect(JSON.stringify(preflights.map((p) => p.checks))).not.toMatch(HANGUL);
  });

  test("names, paths and identifiers stay; each call is a fresh copy", () => {
    const ko = previewOverview("ko");
    const en = previewOverview("en");
    expect(en.snapshot.sessions.map((s) => [s.id, s.cwd, s.repository])).toEqual(ko.snapshot.sessions.map((s) => [s.id, s.cwd, s.repository]));
    expect(en.snapshot.sessions[0].title).not.toBe(ko.snapshot.sessions[0].title);
    ko.snapshot.sessions.pop();
    expect(previewOverview("ko").snapshot.sessions).toHaveLength(12);
  });
});

describe("local stand-ins", () => {
  const NOW = Date.parse("2026-05-15T22:00:00Z");

  test("the plan carries the chosen sleep window", () => {
    expect(previewPlan("ko", 8.5).sleep_hours).toBe(8.5);
    expect(previewPlan("ko", 8.5).candidates.map((c) => c.rank)).toEqual([1, 2, 3]);
  });

  test("an unknown run detail fails with the preview text", () => {
    expect(() => previewRunDetail("en", "t_missing")).toThrow(MISSING_RUN_DETAIL);
  });

  test("a single-run challenge", () => {
    const plan = previewPlan("en", 7);
    const challenge = previewDispatchChallenge(plan.dispatch_preflights[0], plan, "en", NOW);
    expect(challenge).toMatchObject({
      id: `preview-${plan.dispatch_preflights[0].draft_id}`,
      project: "ledger-api",
      confirmation_phrase: "ledger-api start approval",
      expires_at: "2026-05-15T22:05:00.000Z",
    });
    expect(challenge.warning).toMatch(/^This starts one network-off/);
    const korean = previewDispatchChallenge({ ...plan.dispatch_preflights[2], draft_id: "night:9:gone" }, plan, "ko", NOW);
    expect(korean).toMatchObject({ project: "preview", goal: "미리보기 goal", workspace: "", confirmation_phrase: "preview 시작 승인" });
  });

  test("a whole-night challenge", () => {
    const plan = previewPlan("en", 7);
    const challenge = previewPortfolioChallenge(plan.dispatch_preflights, plan, "en", NOW);
    expect(challenge.items.map((i) => [i.surface, i.capacity_pool, i.starts_after_hours])).toEqual([
      ["codex", "codex_subscription", 0],
      ["hermes", "grok_subscription", 0],
      ["claude", "claude_subscription", 1.25],
    ]);
    expect(challenge.deferred_count).toBe(1);
    expect(challenge.confirmation_phrase).toBe("Approve 3 night runs");
    expect(previewPortfolioChallenge(plan.dispatch_preflights, plan, "ko", NOW).confirmation_phrase).toBe("오늘 밤 3개 예약 승인");
  });

  test.each<[string, "ko" | "en", number, string]>([
    ["kdl-portfolio-preview-m18", "ko", 3, "밤 계획 3개 복구 승인"],
    ["kdl-portfolio-preview-m18", "en", 3, "Approve recovery of 3 night-plan runs"],
    ["kdl-portfolio-unknown", "en", 0, "Approve recovery of 0 night-plan runs"],
  ])("a recovery challenge for %s in %s", (planId, language, items, phrase) => {
    const challenge = previewRecoveryChallenge(planId, previewPlanHistory(language), language, NOW);
    expect(challenge.items).toHaveLength(items);
    expect(challenge.confirmation_phrase).toBe(phrase);
  });

  test("reviewing the Codex item moves it last and keeps the attention headline", () => {
    const brief = previewMorningBrief("en");
    const codex = brief.items.find((i) => i.surface === "codex")!;
    const reviewed = previewReview(brief, codex, true, "en", NOW);
    expect(reviewed.items.map((i) => i.surface)).toEqual(["claude", "hermes", "codex"]);
    expect(reviewed).toMatchObject({ review_count: 0, reviewed_count: 1, attention_count: 1, headline: "1 item needs you first." });
    expect(reviewed.items[2]).toMatchObject({ review_state: "reviewed", reviewed_at: "2026-05-15T22:00:00.000Z" });

    const reopened = previewReview(reviewed, codex, false, "ko", NOW);
    expect(reopened.items.map((i) => i.surface)).toEqual(["claude", "codex", "hermes"]);
    expect(reopened).toMatchObject({ review_count: 1, reviewed_count: 0, headline: "1개는 먼저 판단이 필요합니다." });
  });

  test("reviewing an item leaves an earlier night's item of the same draft id as it was", () => {
    const brief = previewMorningBrief("en");
    const codex = brief.items.find((i) => i.surface === "codex")!;
    const earlier = { ...codex, plan_id: `${codex.plan_id}-earlier` };
    const reviewed = previewReview({ ...brief, items: [...brief.items, earlier] }, codex, true, "en", NOW);
    expect(reviewed.items.find((i) => i.plan_id === codex.plan_id && i.draft_id === codex.draft_id))
      .toMatchObject({ review_state: "reviewed" });
    expect(reviewed.items.find((i) => i.plan_id === earlier.plan_id)).toMatchObject({ review_state: codex.review_state, reviewed_at: null });
  });

  test("the local assistant replies", () => {
    const overnight = previewAssistantReply(true, null, "en", 2, NOW);
    expect(overnight.content).toMatch(/^\*\*2 safe runs · 1 needs you\*\*\n\nFor a 7-hour window, \*\*ledger-api\*\* ranks first\./);
    expect(overnight).toMatchObject({ route_label: "Codex · preview", suggested_view: "overnight" });
    expect(overnight.tools.map((t) => t.tool)).toEqual(["recommend_overnight"]);
    const general = previewAssistantReply(false, 8, "ko", 2, NOW);
    expect(general.content).toBe("현재 로컬 관제 문맥을 읽었습니다. 찾고 싶은 프로젝트나 세션을 말해 주세요.");
    expect(general.suggested_view).toBeNull();
    expect(general.id).not.toBe(previewAssistantReply(false, 8, "ko", 2, NOW).id);
  });
});
