// The built interface hosted by a stand-in desktop shell: `window.__KELDANE__` is installed
// before the page's own script runs, and answers each call from a queue the test fills.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, screenshot, startServer, storedPreferences } from "./support.mjs";

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const NOW = new Date().toISOString();

function session(provider, nativeId, title, status) {
  return {
    id: `${provider}:${nativeId}`, provider, native_id: nativeId, native_kind: "interactive", title,
    cwd: `/home/dev/src/${provider}-app`, repository: `${provider}-app`, branch: "main", worktree: null,
    created_at: NOW, updated_at: NOW, status, status_confidence: "observed", model: null, tokens_used: null,
    archived: false, parent_native_id: null, child_count: 0, capabilities: ["discover", "resume"],
    source_version: "test", signals: [],
  };
}

const PROVIDERS = ["codex", "grok", "claude", "cursor", "hermes", "openclaw"];

const LIVE_OVERVIEW = {
  snapshot: {
    generated_at: NOW,
    sessions: [session("claude", "c-1", "Live blocked session", "blocked"), session("codex", "x-1", "Live running session", "running")],
    providers: PROVIDERS.map((provider) => ({
      provider,
      state: provider === "cursor" ? "missing" : "ready",
      installed: provider !== "cursor",
      session_count: provider === "claude" || provider === "codex" ? 1 : 0,
      source_label: `${provider}-store`,
      message: provider === "cursor" ? "Cursor 상태 DB를 찾지 못했습니다." : null,
    })),
    warnings: ["cursor: Cursor 상태 DB를 찾지 못했습니다."],
    privacy_note: "원본은 읽기 전용입니다.",
  },
  control_board: {
    generated_at: NOW,
    items: [{
      id: "project:claude-app", origin: "inferred_session", source_id: "claude-app", project: "claude-app",
      title: "Live board item", state: "needs_me", source_state: "blocked", provider: "claude",
      workspace: "/home/dev/src/claude-app", updated_at: null, priority: null, assignee: null,
      model_override: null, session_ids: ["claude:c-1"], human_gate: "decision", human_gate_reason: null, evidence: [],
    }],
    warnings: ["Hermes 보드를 읽지 못했습니다."],
    read_only: true,
    methodology: "board method",
  },
  context_index: { generated_at: NOW, window_hours: 24, projects: [], warnings: ["홈 폴더를 찾지 못해 오늘의 대화 문맥을 읽지 못했습니다."], ephemeral: true, methodology: "context method" },
  tamsel_watch: {
    observed_sessions: 2, running_sessions: 1, quiet_sessions: 0, needs_you_items: 1, unresolved_sessions: 1,
    warning_count: 1, state: "attention", focus: null, read_only: true, methodology: "watch method",
  },
};

// Installs the stand-in shell. Each answer is {value}, {error: text}, {errorObject: message}
// or {other: true}; the last answer repeats once the queue runs dry.
async function hostedPage(answers, preferences = storedPreferences()) {
  const session = await openPage(browser);
  await session.context.addInitScript(({ answers, preferences }) => {
    localStorage.setItem("tamsel.preferences.v1", preferences);
    window.__answers = answers;
    window.__calls = [];
    window.__KELDANE__ = {
      invoke(name, args) {
        // The chat view's own commands are tested in chat.test.mjs; here they simply fail.
        if (name !== "load_workspace_overview") return Promise.reject("not part of this test");
        window.__calls.push({ name, args });
        const answer = window.__answers.length > 1 ? window.__answers.shift() : window.__answers[0];
        return new Promise((resolve, reject) => setTimeout(() => {
          if ("value" in answer) resolve(answer.value);
          else if ("error" in answer) reject(answer.error);
          else if ("errorObject" in answer) reject(new Error(answer.errorObject));
          else reject({ code: 7 });
        }, 30));
      },
      channel() { return "__CHANNEL__:1"; },
      closeChannel() {},
    };
  }, { answers, preferences });
  await session.page.goto(server.url);
  return session;
}

async function withHostedPage(answers, body, preferences) {
  const session = await hostedPage(answers, preferences);
  try {
    await body(session.page);
    assert.deepEqual(session.problems, []);
  } finally {
    await session.close();
  }
}

const calls = (page) => page.evaluate(() => window.__calls);
const queue = (page, ...answers) => page.evaluate((more) => { window.__answers = more; }, answers);
const nav = (page, name) => page.getByRole("navigation", { name: /Workspace|작업 화면/ }).getByRole("button", { name });

describe("hosted by the desktop shell", () => {
  test("a failed load shows its error text unchanged, and Try again loads again", async () => {
    const failure = "작업 공간 개요를 만들지 못했습니다: 테스트 실패";
    await withHostedPage([{ error: failure }], async (page) => {
      await page.getByText("The local watch room could not be loaded").waitFor();
      assert.equal(await page.locator(".startup-message").textContent(), failure);
      await screenshot(page, "error-1440");
      assert.deepEqual(await calls(page), [{ name: "load_workspace_overview", args: {} }]);

      await queue(page, { value: LIVE_OVERVIEW });
      await page.getByRole("button", { name: "Try again" }).click();
      await page.locator(".app-shell").waitFor();
      assert.equal((await calls(page)).length, 2);
    });
  });

  for (const [name, answer, shown] of [
    ["an error object shows its message", { errorObject: "bridge went away" }, "bridge went away"],
    ["anything else shows the fixed text", { other: true }, "로컬 세션 인덱스를 불러오지 못했습니다."],
  ]) {
    test(name, async () => {
      await withHostedPage([answer], async (page) => {
        await page.getByRole("button", { name: "Try again" }).waitFor();
        assert.equal(await page.locator(".startup-message").textContent(), shown);
      });
    });
  }

  test("the live overview fills the sidebar, the inbox and the board", async () => {
    await withHostedPage([{ value: LIVE_OVERVIEW }], async (page) => {
      await page.locator(".app-shell").waitFor();
      assert.equal(await page.getByRole("button", { name: "All sessions 2" }).count(), 1);
      assert.equal(await page.getByRole("img", { name: "Missing" }).count(), 1);
      assert.equal(await page.getByText("Provider records stay read-only.", { exact: false }).count(), 1);

      await nav(page, "Session inbox").click();
      await page.getByRole("article", { name: "Live blocked session, Blocked" }).waitFor();
      await page.getByRole("article", { name: "Live running session, Running" }).waitFor();
      assert.equal(await page.locator(".session-path").first().textContent(), "~/src/claude-app");
      // A tool that is not installed limits no connector: it is said apart.
      await page.getByText("Not installed 1", { exact: true }).click();
      await page.getByText("Cursor: Cursor 상태 DB를 찾지 못했습니다.").waitFor();

      await nav(page, "Control board").click();
      await page.getByRole("heading", { name: "Live board item" }).waitFor();
      assert.equal(await page.locator(".human-gate-note").count(), 0, "a gate without a reason shows no note");
      assert.equal(await page.locator(".work-card-footer").first().textContent(), "Time unknown");
      // One of each reads in the singular.
      await page.getByText("1 context limitation", { exact: true }).waitFor();
      await page.getByText("1 evidence limitation", { exact: true }).waitFor();
      assert.equal(await page.locator(".board-methodology").textContent(), "board method context method");
    });
  });

  test("an inbox group shows rows up to its limit and counts the rest as +N", async () => {
    const rows = (status, count) => Array.from({ length: count }, (_, i) => session("codex", `${status}-${i}`, `${status} ${i}`, status));
    const overview = (counts) => ({
      ...LIVE_OVERVIEW,
      snapshot: { ...LIVE_OVERVIEW.snapshot, sessions: [...rows("blocked", counts.attention), ...rows("running", counts.live), ...rows("idle", counts.recent)] },
    });
    const limits = { attention: 6, live: 6, recent: 12 };
    const cases = [{ attention: 7, live: 6, recent: 12 }, { attention: 6, live: 7, recent: 13 }];
    await withHostedPage(cases.map((counts) => ({ value: overview(counts) })), async (page) => {
      await page.locator(".app-shell").waitFor();
      await nav(page, "Session inbox").click();
      for (const [index, counts] of cases.entries()) {
        if (index > 0) await page.getByRole("button", { name: "Refresh sessions" }).click();
        await page.waitForFunction((n) => document.querySelector(".session-section--recent .section-count")?.textContent === n,
          String(counts.recent));
        for (const [tone, limit] of Object.entries(limits)) {
          const section = page.locator(`.session-section--${tone}`);
          assert.equal(await section.locator(".section-count").textContent(), String(counts[tone]), tone);
          assert.equal(await section.locator(".session-row").count(), Math.min(counts[tone], limit), tone);
          assert.deepEqual(await section.locator(".overflow-count").allTextContents(),
            counts[tone] > limit ? [`+${counts[tone] - limit}`] : [], tone);
        }
      }
    });
  });

  test("a failed refresh shows the error screen; Try again returns with the filter and search kept", async () => {
    await withHostedPage([{ value: LIVE_OVERVIEW }], async (page) => {
      await page.locator(".app-shell").waitFor();
      await nav(page, "Session inbox").click();
      await page.getByRole("button", { name: "Claude sessions 1" }).click();
      await page.getByRole("searchbox", { name: "Search sessions" }).fill("blocked");

      await queue(page, { error: "새로고침 실패" }, { value: LIVE_OVERVIEW });
      await page.getByRole("button", { name: "Refresh sessions" }).click();
      await page.getByText("새로고침 실패").waitFor();
      await page.getByRole("button", { name: "Try again" }).click();
      await page.locator(".app-shell").waitFor();
      assert.equal(await page.getByRole("searchbox", { name: "Search sessions" }).inputValue(), "blocked");
      assert.match(await page.getByRole("button", { name: "Claude sessions 1" }).getAttribute("class"), /is-selected/);
      assert.equal(await page.locator(".session-row").count(), 1);
    });
  });

  test("the refresh button is disabled while a load runs, and a language change loads again", async () => {
    await withHostedPage([{ value: LIVE_OVERVIEW }], async (page) => {
      await page.locator(".app-shell").waitFor();
      await nav(page, "Control board").click();
      await page.evaluate(() => {
        const original = window.__KELDANE__.invoke;
        window.__KELDANE__.invoke = (name, args) => new Promise((resolve) => {
          window.__release = () => resolve(original(name, args));
        });
      });
      const refresh = page.getByRole("button", { name: "Refresh control board" });
      await refresh.click();
      assert.equal(await refresh.isDisabled(), true);
      assert.match(await refresh.getAttribute("class"), /is-refreshing/);
      await page.evaluate(() => window.__release());
      await page.waitForFunction(() => !document.querySelector(".refresh-button").disabled);

      const before = (await calls(page)).length;
      await nav(page, "Settings").click();
      await page.getByRole("group", { name: "Language" }).getByRole("button", { name: /한국어/ }).click();
      await page.evaluate(() => window.__release?.());
      await page.waitForFunction((n) => window.__calls.length > n, before);
      await nav(page, "작업 관제판").click();
      await page.getByRole("heading", { name: "Live board item" }).waitFor();
    });
  });
});
