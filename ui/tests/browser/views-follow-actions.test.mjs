// What the user does in one view shows in every view at once: a review in the morning moves the
// board, the watch and the inbox without the refresh button and without waiting for a poll; a
// morning the window finds moved does the same; a poll begun before the review never puts the
// item back. Board cards and the inbox's night rows read words, not the core's tags.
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

const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
const answer = (page, name, value) => page.evaluate(([n, v]) => { window.__answers[n] = v; }, [name, value]);
const nav = (page, name) => page.getByRole("navigation", { name: /Workspace|작업 화면/ }).getByRole("button", { name });
const VIEW = { en: { board: "Control board", overnight: "Overnight", inbox: "Session inbox", chat: "Ask Tamsel" },
  ko: { board: "작업 관제판", overnight: "오늘 밤 추천", inbox: "세션 인박스", chat: "Tamsel에게 묻기" } };

// The board's item of a morning item, as the core builds it.
function nightCard(item, state) {
  return {
    id: `night:${item.plan_id}:${item.draft_id}`, origin: "inferred_session", source_id: `${item.plan_id}/${item.draft_id}`,
    project: item.project, title: item.title, state, source_state: item.verdict, provider: item.surface,
    workspace: `/home/dev/work/${item.project}`, updated_at: item.completed_at ?? item.started_at, priority: null,
    assignee: null, model_override: null, session_ids: [],
    human_gate: state === "needs_me" ? "decision" : null, human_gate_reason: state === "needs_me" ? item.verdict_reason : null,
    evidence: [`밤 작업 · ${item.surface}`],
  };
}

// The morning (a Claude run that needs the user, a Codex result to review) and the overview the
// core builds from it before and after the Claude item is reviewed.
function morningAndOverviews(language) {
  const brief = preview.previewMorningBrief(language);
  const [claude, codex] = brief.items;
  assert.equal(claude.verdict, "needs_attention");
  assert.equal(codex.verdict, "ready_to_review");
  const base = preview.previewOverview(language);
  const overviewWith = (cards, focus) => ({
    ...base,
    control_board: { ...base.control_board, items: [...cards, ...base.control_board.items.filter((i) => i.state !== "needs_me")] },
    tamsel_watch: {
      ...base.tamsel_watch,
      needs_you_items: cards.filter((c) => c.state === "needs_me").length,
      focus: { work_item_id: focus.id, state: focus.state, project: focus.project, title: focus.title, human_gate_reason: focus.human_gate_reason },
    },
  });
  const claudeCard = nightCard(claude, "needs_me");
  const codexCard = nightCard(codex, "review");
  return {
    brief,
    claude,
    reviewed: preview.previewReview(brief, claude, true, language),
    before: overviewWith([claudeCard, codexCard], claudeCard),
    after: overviewWith([codexCard], codexCard),
  };
}

function hosted(language, morning, answers, body) {
  return withHostedPage(browser, server, {
    language,
    fakeClock: true,
    answers: {
      load_workspace_overview: { value: morning.before },
      prewarm_overnight_evidence: { value: null },
      load_morning_brief: { value: morning.brief },
      load_night_plan_history: { value: preview.previewPlanHistory(language) },
      load_night_run_history: { value: preview.previewRunHistory(language) },
      ...answers,
    },
  }, body);
}

// What each view says of the work that needs the user, read view by view.
async function needsYou(page, language) {
  const words = VIEW[language];
  await nav(page, words.board).click();
  const lane = page.locator('.board-lane[data-lane="needs_me"]');
  await lane.waitFor();
  const board = await lane.locator(".work-card .work-card-title").allTextContents();
  const pulse = Number(await page.locator(".board-pulse-cell").first().locator(".board-pulse-count").textContent());
  await nav(page, words.inbox).click();
  const inbox = page.locator(".session-section--attention");
  await inbox.waitFor();
  const inboxNight = await inbox.locator(".night-need-row .session-title-text").allTextContents();
  const inboxCount = Number(await inbox.locator(".section-count").textContent());
  await nav(page, words.chat).click();
  const watch = page.locator(".tamsel-watch");
  await watch.waitFor();
  const watchCount = Number(await watch.locator(".watch-telemetry > div:nth-child(2) dd").textContent());
  const focus = await watch.locator(".watch-focus-line span").textContent();
  return { board, pulse, inboxNight, inboxCount, watchCount, focus };
}

describe("every view follows the user's review", () => {
  for (const language of ["en", "ko"]) {
    test(`marking an item reviewed moves the board, the inbox and the watch at once in ${language}`, async () => {
      const morning = morningAndOverviews(language);
      const sessionsNeedingMe = preview.previewOverview(language).snapshot.sessions
        .filter((s) => !s.archived && (s.status === "needs_input" || s.status === "blocked")).length;
      await hosted(language, morning, { mark_morning_item_reviewed: { value: morning.reviewed } }, async (page) => {
        const before = await needsYou(page, language);
        assert.deepEqual(before.board, [morning.claude.title]);
        assert.equal(before.pulse, 1);
        assert.deepEqual(before.inboxNight, [morning.claude.title], "the night's item that needs the user is in the inbox");
        assert.equal(before.inboxCount, sessionsNeedingMe + 1);
        assert.equal(before.watchCount, 1);
        assert.equal(before.focus, morning.claude.title);

        // The core now builds the overview from the reviewed morning.
        await answer(page, "load_workspace_overview", { value: morning.after });
        await nav(page, VIEW[language].overnight).click();
        const item = page.locator(".morning-brief-item").first();
        await item.getByRole("button", { name: language === "en" ? "Mark reviewed" : "확인 완료로 표시" }).click();
        await page.locator(".morning-brief-item--reviewed").waitFor();
        // The answer was the brief: it is not read again; the overview is, once.
        await page.waitForFunction(() => window.__calls.filter((c) => c.name === "load_workspace_overview").length === 2);
        assert.equal((await calls(page, "load_morning_brief")).length, 1);

        // No poll has come due (the page's clock stands still but for the answers' delays).
        const afterReview = await needsYou(page, language);
        assert.deepEqual(afterReview.board, []);
        assert.equal(afterReview.pulse, 0);
        assert.deepEqual(afterReview.inboxNight, []);
        assert.equal(afterReview.inboxCount, sessionsNeedingMe);
        assert.equal(afterReview.watchCount, 0);
        assert.equal(afterReview.focus, morning.after.tamsel_watch.focus.title);
        assert.equal((await calls(page, "load_workspace_overview")).length, 2);
      });
    });
  }

  test("a refused review reads the morning and the overview again, and says why", async () => {
    const morning = morningAndOverviews("en");
    const refusal = "Git 설정 기록 형식이 올바르지 않습니다.";
    await hosted("en", morning, { mark_morning_item_reviewed: { error: refusal } }, async (page) => {
      await nav(page, "Overnight").click();
      await page.locator(".morning-brief-item").first().getByRole("button", { name: "Mark reviewed" }).click();
      await page.getByText(refusal).waitFor();
      await page.waitForFunction(() => window.__calls.filter((c) => c.name === "load_morning_brief").length === 2);
      await page.waitForFunction(() => window.__calls.filter((c) => c.name === "load_workspace_overview").length === 2);
      assert.equal(await page.locator(".morning-brief-item--reviewed").count(), 0);
    });
  });

  test("a poll of the morning begun before the review and answered after it does not put the item back", async () => {
    const morning = morningAndOverviews("en");
    await hosted("en", morning, { mark_morning_item_reviewed: { value: morning.reviewed } }, async (page) => {
      await nav(page, "Overnight").click();
      await page.locator(".morning-brief-item").first().waitFor();
      // The next poll reads the morning as it was before the review, and answers late.
      await answer(page, "load_morning_brief", { value: morning.brief, delay: 1500 });
      await page.clock.runFor(15_000);
      await page.waitForFunction(() => window.__calls.filter((c) => c.name === "load_morning_brief").length === 2);
      await page.locator(".morning-brief-item").first().getByRole("button", { name: "Mark reviewed" }).click();
      await page.locator(".morning-brief-item--reviewed").waitFor();
      await page.waitForTimeout(2500);
      assert.equal(await page.locator(".morning-brief-item--reviewed").count(), 1);
      assert.equal(await page.getByRole("button", { name: "Mark reviewed" }).count(), 0);
    });
  });

  test("a morning that moved without the user (a review made elsewhere) reads the overview again", async () => {
    const morning = morningAndOverviews("en");
    await hosted("en", morning, {}, async (page) => {
      await nav(page, "Overnight").click();
      await page.locator(".morning-brief-item").first().waitFor();
      await page.clock.runFor(15_000);
      await page.waitForFunction(() => window.__calls.filter((c) => c.name === "load_morning_brief").length === 2);
      assert.equal((await calls(page, "load_workspace_overview")).length, 1, "the same morning: no reload");

      await answer(page, "load_workspace_overview", { value: morning.after });
      await answer(page, "load_morning_brief", { value: morning.reviewed });
      await page.clock.runFor(15_000);
      await page.waitForFunction(() => window.__calls.filter((c) => c.name === "load_workspace_overview").length === 2);
      await nav(page, "Control board").click();
      assert.equal(await page.locator('.board-lane[data-lane="needs_me"] .work-card').count(), 0);
    });
  });
});

describe("board cards read words, not the core's tags", () => {
  for (const language of ["en", "ko"]) {
    test(`every card's state tag in ${language}`, async () => {
      const morning = morningAndOverviews(language);
      const board = preview.previewOverview(language).control_board.items;
      const kanban = board.find((i) => i.origin === "hermes_kanban");
      const cards = [
        ...morning.before.control_board.items.filter((i) => i.id.startsWith("night:")),
        ...board,
        { ...kanban, id: "hermes-kanban:main:t-review", source_state: "review", state: "review" },
      ];
      const overview = { ...morning.before, control_board: { ...morning.before.control_board, items: cards } };
      await hosted(language, morning, { load_workspace_overview: { value: overview } }, async (page) => {
        await nav(page, VIEW[language].board).click();
        await page.locator(".work-card").first().waitFor();
        const tags = await page.locator(".work-card .tag--state").allTextContents();
        assert.equal(tags.length, cards.length);
        for (const tag of tags) {
          assert.doesNotMatch(tag, /_/, `raw tag ${tag}`);
          assert.equal(/[\uac00-\ud7a3]/.test(tag), language === "ko", `${tag} in ${language}`);
        }
        const night = page.locator(".work-card").filter({ hasText: morning.claude.title });
        assert.equal(await night.locator(".tag--state").textContent(), language === "en" ? "Needs you first" : "먼저 판단");
      });
    });
  }
});
