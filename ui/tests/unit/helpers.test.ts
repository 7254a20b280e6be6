import { describe, expect, test } from "vitest";
import { errorText } from "../../src/lib/errors";
import { sessionDisplayTitle, providerStateLabel, statusLabel } from "../../src/lib/labels";
import { groupSessions } from "../../src/lib/inbox";
import { briefFor, countByState, evidenceSummary, filterItems } from "../../src/lib/board";
import type { Language } from "../../src/lib/i18n";
import type { ContextIndex, ProjectContextBrief, Session, WorkItem } from "../../src/types/records";

function session(overrides: Partial<Session>): Session {
  return {
    id: "codex:0123456789", provider: "codex", native_id: "0123456789", native_kind: "interactive",
    title: null, cwd: null, repository: null, branch: null, worktree: null, created_at: null,
    updated_at: null, status: "idle", status_confidence: "inferred", model: null, tokens_used: null,
    archived: false, parent_native_id: null, child_count: 0, capabilities: [], source_version: "test",
    signals: [], ...overrides,
  };
}

describe("error text", () => {
  test.each<[string, unknown, string]>([
    ["a string as it is", "세션을 읽지 못했습니다.", "세션을 읽지 못했습니다."],
    ["an error object's message", new Error("boom"), "boom"],
    ["anything else falls back", { code: 3 }, "fallback"],
    ["undefined falls back", undefined, "fallback"],
  ])("%s", (_name, failure, expected) => {
    expect(errorText(failure, "fallback")).toBe(expected);
  });
});

describe("labels", () => {
  test.each<[Partial<Session>, "ko" | "en", string]>([
    [{ title: "Fix login" }, "en", "Fix login"],
    [{ title: "", repository: "app" }, "en", "app session"],
    [{ repository: "app" }, "ko", "app 세션"],
    [{}, "en", "Codex 01234567"],
    [{ provider: "openclaw", native_id: "main:abc" }, "ko", "OpenClaw main:abc"],
  ])("display title of %o in %s", (overrides, language, expected) => {
    expect(sessionDisplayTitle(session(overrides), language)).toBe(expected);
  });

  test("status and source-state labels", () => {
    expect(statusLabel("needs_input", "ko")).toBe("확인 필요");
    expect(statusLabel("unknown", "en")).toBe("Unknown");
    expect(providerStateLabel("degraded", "ko")).toBe("제한됨");
    expect(providerStateLabel("missing", "en")).toBe("Missing");
  });
});

describe("inbox grouping", () => {
  test("seven blocked sessions all land in the attention group", () => {
    const sessions = Array.from({ length: 7 }, (_, i) => session({ id: `codex:${i}`, status: "blocked" }));
    expect(groupSessions(sessions, "all", "", "en").attention).toHaveLength(7);
  });

  test("statuses split into attention, live and recent, archived left out", () => {
    const sessions = [
      session({ id: "a", status: "failed" }),
      session({ id: "b", status: "waiting" }),
      session({ id: "c", status: "needs_input", archived: true }),
      session({ id: "d", status: "needs_input" }),
      session({ id: "e", status: "unknown" }),
    ];
    const groups = groupSessions(sessions, "all", "", "en");
    expect(groups.attention.map((s) => s.id)).toEqual(["d"]);
    expect(groups.live.map((s) => s.id)).toEqual(["b"]);
    expect(groups.recent.map((s) => s.id)).toEqual(["a", "e"]);
  });

  test.each<[string, "ko" | "en", string[]]>([
    ["codex", "en", ["x", "y"]],
    ["CODEX", "en", ["x", "y"]],
    ["  app session ", "en", ["y"]],
    ["app 세션", "ko", ["y"]],
    ["feature/", "en", ["x"]],
    ["/srv/", "en", ["x"]],
    ["gpt", "en", ["x"]],
    ["nothing here", "en", []],
  ])("search %j", (query, language, ids) => {
    const sessions = [
      session({ id: "x", title: "Fix login", branch: "feature/login", cwd: "/srv/login", model: "gpt-5" }),
      session({ id: "y", repository: "app" }),
      session({ id: "z", provider: "claude", title: "Docs" }),
    ];
    const groups = groupSessions(sessions, "all", query, language);
    expect(groups.recent.map((s) => s.id)).toEqual(ids);
  });

  test("the provider filter and the search apply together", () => {
    const sessions = [session({ id: "g", provider: "grok", title: "Grok work" }), session({ id: "c", provider: "claude", title: "Claude work" })];
    expect(groupSessions(sessions, "grok", "Claude work", "en").recent).toEqual([]);
    expect(groupSessions(sessions, "grok", "", "en").recent.map((s) => s.id)).toEqual(["g"]);
  });
});

function item(overrides: Partial<WorkItem>): WorkItem {
  return {
    id: "project:x", origin: "inferred_session", source_id: "x", project: "x", title: "Work", state: "ready",
    source_state: "idle", provider: null, workspace: null, updated_at: null, starts_at: null, priority: null, assignee: null,
    model_override: null, session_ids: [], human_gate: null, human_gate_reason: null, evidence: [], ...overrides,
  };
}

function brief(project: string, workspace: string | null, text = "excerpt"): ProjectContextBrief {
  return {
    project, workspace, session_ids: [], providers: ["claude"], excerpt_count: 1, truncated: false,
    excerpts: [{ provider: "claude", session_id: "claude:1", role: "user", text, timestamp: null }],
  };
}

function index(projects: ProjectContextBrief[]): ContextIndex {
  return { generated_at: "", window_hours: 24, projects, warnings: [], ephemeral: true, methodology: "" };
}

describe("control board", () => {
  test("the first brief matching by project or workspace wins", () => {
    const byProject = brief("api", "/elsewhere");
    const byWorkspace = brief("other", "/w/api");
    expect(briefFor(item({ project: "api", workspace: "/w/api" }), index([byProject, byWorkspace]))).toBe(byProject);
    expect(briefFor(item({ project: "api", workspace: "/w/api" }), index([byWorkspace, byProject]))).toBe(byWorkspace);
    expect(briefFor(item({ project: "none", workspace: null }), index([byWorkspace]))).toBeNull();
  });

  test("the origin filter narrows the counts", () => {
    const items = [
      item({ id: "1", origin: "hermes_kanban", state: "needs_me" }),
      item({ id: "2", origin: "inferred_session", state: "ready" }),
      item({ id: "3", origin: "hermes_kanban", state: "ready" }),
    ];
    const kept = filterItems(items, index([]), "hermes_kanban", "", "en");
    expect(countByState(kept)).toEqual({ needs_me: 1, ready: 1, waiting: 0, running: 0, review: 0 });
  });

  test.each<[string, string[]]>([
    ["ops", ["k"]],
    ["HERMES", ["k"]],
    ["shared fixture", ["i"]],
    ["/w/api", ["i"]],
    ["", ["k", "i"]],
  ])("search %j", (query, ids) => {
    const items = [
      item({ id: "k", origin: "hermes_kanban", provider: "hermes", assignee: "ops-night", project: "infra" }),
      item({ id: "i", project: "api", workspace: "/w/api" }),
    ];
    const kept = filterItems(items, index([brief("api", null, "Use a shared fixture")]), "all", query, "en");
    expect(kept.map((entry) => entry.id)).toEqual(ids);
  });

  test.each<[number, number, Language, string]>([
    [3, 1, "en", "3 evidence · 1 session"],
    [1, 2, "en", "1 evidence · 2 sessions"],
    [4, 0, "en", "4 evidence · 0 sessions"],
    [3, 1, "ko", "근거 3개 · 세션 1개"],
    [0, 0, "ko", "근거 0개 · 세션 0개"],
  ])("evidence summary of %i lines and %i sessions in %s", (lines, sessions, language, expected) => {
    const evidence = Array.from({ length: lines }, (_, n) => `line ${n}`);
    const session_ids = Array.from({ length: sessions }, (_, n) => `codex:${n}`);
    expect(evidenceSummary({ evidence, session_ids }, language)).toBe(expected);
  });
});
