// The sidebar, the inbox, the board and the watch follow a night's changes without the refresh
// button: the nights' small records are polled, and the overview is read again when they change.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, loadPreviewModule, startServer, withHostedPage } from "./support.mjs";

let server;
let browser;
let preview;
before(async () => {
  preview = await loadPreviewModule();
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n), name);
const answer = (page, name, value) => page.evaluate(([n, v]) => { window.__answers[n] = v; }, [name, value]);

describe("the overview follows the nights", () => {
  test("a run that ends reloads the overview; polls that change nothing do not", async () => {
    const overview = preview.previewOverview("en");
    const runs = preview.previewRunHistory("en");
    const plans = preview.previewPlanHistory("en");
    const running = { ...runs, runs: runs.runs.map((run, index) => (index === 0 ? { ...run, status: "running", outcome: null } : run)) };
    const ended = { ...runs, runs: runs.runs.map((run, index) => (index === 0 ? { ...run, status: "done", outcome: "completed" } : run)) };
    // After the night: one session fewer to list and count.
    const after = { ...overview, snapshot: { ...overview.snapshot, sessions: overview.snapshot.sessions.slice(1) } };
    await withHostedPage(browser, server, {
      fakeClock: true,
      answers: {
        load_workspace_overview: { value: overview },
        load_night_plan_history: { value: plans },
        load_night_run_history: { value: running },
      },
    }, async (page) => {
      const all = page.getByRole("button", { name: /^All sessions \d+$/ });
      assert.equal(await all.getAttribute("aria-label"), `All sessions ${overview.snapshot.sessions.length}`);
      await page.clock.runFor(20_000);
      await page.clock.runFor(20_000);
      assert.equal((await calls(page, "load_workspace_overview")).length, 1, "nothing changed: no reload");
      assert.ok((await calls(page, "load_night_run_history")).length >= 3);

      await answer(page, "load_workspace_overview", { value: after });
      await answer(page, "load_night_run_history", { value: ended });
      await page.clock.runFor(20_000);
      await page.waitForFunction((n) => document.querySelector(".provider-filter")?.getAttribute("aria-label") === `All sessions ${n}`,
        after.snapshot.sessions.length);
      assert.equal((await calls(page, "load_workspace_overview")).length, 2);
    });
  });
});
