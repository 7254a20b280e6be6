// The built interface in an ordinary browser: no desktop shell, so every view shows samples.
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

async function withBrowser(options, body) {
  const session = await openPage(browser, options);
  try {
    await body(session);
    assert.deepEqual(session.problems, [], "no page errors, console errors or policy violations");
  } finally {
    await session.close();
  }
}

// Opens the page with the given stored preferences (or none) and waits for the overview.
async function open(page, preferences) {
  if (preferences !== undefined) {
    await page.goto(server.url);
    await page.evaluate((text) => localStorage.setItem("tamsel.preferences.v1", text), preferences);
  }
  await page.goto(server.url);
}

const nav = (page, name) => page.getByRole("navigation", { name: /Workspace|작업 화면/ }).getByRole("button", { name });

describe("first run", () => {
  test("a Korean browser starts in Korean with the guide, and skipping it opens the chat view", async () => {
    await withBrowser({ locale: "ko-KR" }, async ({ page }) => {
      await open(page);
      await page.getByText("한 명의 Tamsel.").waitFor();
      assert.equal(await page.getByRole("img", { name: "Tamsel" }).count(), 1);
      assert.equal(await page.evaluate(() => document.documentElement.lang), "ko");
      await screenshot(page, "onboarding-1440");
      await page.getByRole("button", { name: "계속" }).click();
      await page.getByText("실제 연결 상태").waitFor();
      await page.getByRole("button", { name: "계속" }).click();
      await page.getByRole("button", { name: "야간 계획" }).click();
      await page.getByText("7시간 계획 근거 읽음").waitFor();
      await page.getByRole("button", { name: "4" }).click();
      await page.getByText("12개 세션 · 1개 오늘의 문맥을 발견했습니다.").waitFor();
      await page.getByRole("button", { name: "나중에 설정" }).click();
      await page.locator(".app-shell").waitFor();
      assert.equal(await nav(page, "Tamsel에게 묻기").getAttribute("class"), "nav-button is-selected");
      await page.getByRole("heading", { level: 1, name: "세션 전체를 아는 대화" }).waitFor();
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("tamsel.preferences.v1")));
      assert.deepEqual(Object.keys(stored), [
        "language", "default_chat_provider", "default_chat_models", "default_chat_efforts",
        "default_overnight_hours", "onboarding_complete",
      ]);
      assert.equal(stored.onboarding_complete, true);
      assert.equal(stored.language, "ko");
    });
  });

  test("choosing English on the guide's first page switches the whole guide at once", async () => {
    await withBrowser({ locale: "ko-KR" }, async ({ page }) => {
      await open(page);
      await page.getByRole("button", { name: "English" }).click();
      await page.getByText("Every session.").waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    });
  });
});

describe("application shell", () => {
  test("every view renders and navigation marks the selected view", async () => {
    await withBrowser({}, async ({ page }) => {
      await open(page, storedPreferences());
      await page.locator(".app-shell").waitFor();
      assert.equal(await page.locator(".titlebar-drag[data-drag-region]").count(), 1);
      const views = [
        ["Control board", "Where is work waiting?"],
        ["Overnight", "What should move tonight?"],
        ["Session inbox", "Where do you need to look?"],
        ["Settings", "Settings"],
        ["Ask Tamsel", "A conversation across every session"],
      ];
      for (const [button, heading] of views) {
        await nav(page, button).click();
        await page.getByRole("heading", { level: 1, name: heading }).waitFor();
        assert.match(await nav(page, button).getAttribute("class"), /is-selected/);
      }
      assert.equal(await page.getByText("This view is not available yet").count(), 0, "the chat view is no placeholder");
      assert.equal(await page.locator("[style]").count(), 0, "styling comes from the style sheet only");
    });
  });

  test("motion is cut to practically nothing when the system asks for less", async () => {
    const ringDuration = async (options) => withBrowser(options, async ({ page }) => {
      await open(page);
      await page.getByRole("button", { name: "4", exact: true }).click();
      const seconds = await page.locator(".operator-mark--active .operator-mark__ring").evaluate(
        (element) => parseFloat(getComputedStyle(element).animationDuration),
      );
      durations.push(seconds);
    });
    const durations = [];
    await ringDuration({});
    await ringDuration({ reducedMotion: "reduce" });
    assert.equal(durations[0], 3.2);
    assert.ok(durations[1] < 0.01, `reduced to ${durations[1]}s`);
  });

  test("the provider filter is enabled only in the inbox and keeps its choice", async () => {
    await withBrowser({}, async ({ page }) => {
      await open(page, storedPreferences());
      const filters = page.getByRole("navigation", { name: "Provider filters" }).getByRole("button");
      await page.locator(".app-shell").waitFor();
      assert.equal(await filters.count(), 7);
      for (const view of ["Ask Tamsel", "Control board", "Overnight", "Settings"]) {
        await nav(page, view).click();
        for (let i = 0; i < 7; i += 1) assert.equal(await filters.nth(i).isDisabled(), true, view);
      }
      await nav(page, "Session inbox").click();
      for (let i = 0; i < 7; i += 1) assert.equal(await filters.nth(i).isDisabled(), false);
      assert.equal(await filters.first().getAttribute("aria-label"), "All sessions 12");

      await page.getByRole("button", { name: "Grok sessions 2" }).click();
      assert.equal(await page.locator(".session-row").count(), 2);
      await nav(page, "Control board").click();
      await nav(page, "Session inbox").click();
      assert.match(await page.getByRole("button", { name: "Grok sessions 2" }).getAttribute("class"), /is-selected/);
      assert.equal(await page.locator(".session-row").count(), 2);
      assert.equal(await page.getByRole("article", { name: "harbor-infra session, Idle" }).count(), 1);
    });
  });

  test("Ctrl-K focuses the inbox search only while the inbox is shown", async () => {
    await withBrowser({}, async ({ page }) => {
      await open(page, storedPreferences());
      await page.locator(".app-shell").waitFor();
      await nav(page, "Control board").click();
      await page.keyboard.press("Control+K");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Control board");

      await nav(page, "Session inbox").click();
      const search = page.getByRole("searchbox", { name: "Search sessions" });
      assert.equal(await search.evaluate((element) => element === document.activeElement), false);
      await page.keyboard.press("Control+K");
      assert.equal(await search.evaluate((element) => element === document.activeElement), true);
      await page.keyboard.type("CODEX");
      assert.equal(await page.locator(".session-row").count(), 2);
      await page.getByRole("button", { name: "Clear search" }).click();
      assert.equal(await page.locator(".session-row").count(), 12);
    });
  });

  test("switching the language changes the samples' texts but not names and paths", async () => {
    await withBrowser({}, async ({ page }) => {
      await open(page, storedPreferences({ language: "ko" }));
      await page.locator(".app-shell").waitFor();
      await nav(page, "작업 관제판").click();
      await page.getByRole("heading", { name: "스테이징 배포 점검 후 팀 공지 보내기" }).waitFor();
      await nav(page, "설정").click();
      await page.getByRole("group", { name: "Language" }).getByRole("button", { name: /English/ }).click();
      await nav(page, "Control board").click();
      await page.getByRole("heading", { name: "Check the staging deploy, then notify the team" }).waitFor();
      assert.equal(await page.getByText("harbor-infra", { exact: true }).count(), 1);
      assert.equal(await page.locator(".work-card-workspace", { hasText: "~/projects/harbor-infra" }).count(), 1);
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    });
  });

  test("preferences survive a reload", async () => {
    await withBrowser({}, async ({ page }) => {
      await open(page, storedPreferences({ language: "ko" }));
      await nav(page, "설정").click();
      await page.getByRole("group", { name: "Language" }).getByRole("button", { name: /English/ }).click();
      await page.getByRole("button", { name: "8h" }).click();
      await page.getByRole("button", { name: "Claude", exact: true }).click();
      await page.reload();
      await page.locator(".app-shell").waitFor();
      await nav(page, "Settings").click();
      assert.equal(await page.getByRole("button", { name: "8h" }).getAttribute("aria-pressed"), "true");
      assert.equal(await page.getByRole("button", { name: "Claude", exact: true }).getAttribute("aria-pressed"), "true");
      assert.equal(await page.getByRole("button", { name: /English/ }).getAttribute("aria-pressed"), "true");
    });
  });

  test("replaying the guide from settings returns to the chat view", async () => {
    await withBrowser({}, async ({ page }) => {
      await open(page, storedPreferences());
      await nav(page, "Settings").click();
      await page.getByRole("button", { name: "Replay onboarding" }).click();
      await page.getByText("Every session.").waitFor();
      await page.getByRole("button", { name: "Set up later" }).click();
      await page.getByRole("heading", { level: 1, name: "A conversation across every session" }).waitFor();
    });
  });
});

// What each view must show with the preview samples: its heading, then element counts.
const VIEW_CONTENT = [
  ["chat", /Ask Tamsel|Tamsel에게 묻기/, /.+/, [[".chat-dock", 1], [".chat-composer", 1]]],
  ["board", /Control board|작업 관제판/, /^(Where is work waiting\?|작업은 어디에 걸려 있나요\?)$/,
    [[".board-lane", 5], [".work-card", 4], [".board-pulse-count", 5], [".human-gate-note", 1]]],
  ["inbox", /Session inbox|세션 인박스/, /^(Where do you need to look\?|지금 어디를 보면 되나요\?)$/,
    [[".session-section", 3], [".session-section--attention .session-row", 3], [".session-section--live .session-row", 2],
      [".session-section--recent .session-row", 7]]],
  ["settings", /Settings|설정/, /^(Settings|설정)$/, [[".settings-section", 4]]],
  ["overnight", /Overnight|오늘 밤 추천/, /^(What should move tonight\?|오늘 밤 어디에 맡길까요\?)$/, [[".overnight-empty", 1]]],
];

describe("screenshots", () => {
  for (const [width, height] of [[1440, 900], [620, 900]]) {
    test(`views at ${width} pixels`, async () => {
      await withBrowser({ width, height }, async ({ page }) => {
        await open(page, storedPreferences({ language: width === 620 ? "en" : "ko" }));
        await page.locator(".app-shell").waitFor();
        for (const [view, name, heading, shows] of VIEW_CONTENT) {
          await nav(page, name).click();
          await page.getByRole("heading", { level: 1, name: heading }).waitFor();
          for (const [css, count] of shows) assert.equal(await page.locator(css).count(), count, `${view}: ${css}`);
          await screenshot(page, `${view}-${width}`);
        }
        await nav(page, /Control board|작업 관제판/).click();
        await page.locator(".project-memory summary").first().click();
        await page.locator(".work-card-evidence summary").first().click();
        // The open brief shows its six excerpts; the open evidence shows its lines.
        await page.locator(".project-memory[open] .memory-excerpt").last().waitFor();
        assert.equal(await page.locator(".project-memory[open] .memory-excerpt").count(), 6);
        await page.locator(".work-card-evidence[open] .evidence-lines li").first().waitFor();
        await screenshot(page, `board-open-${width}`);
      });
    });

    test(`first-run guide at ${width} pixels`, async () => {
      await withBrowser({ width, height, locale: width === 620 ? "ko-KR" : "en-US" }, async ({ page }) => {
        await open(page);
        await page.locator(".onboarding-shell").waitFor();
        const stages = { 1: ".persona-ring img", 2: ".window-frame", 3: ".demo-chat", 4: ".trust-panel" };
        for (const step of [1, 2, 3, 4]) {
          await page.getByRole("button", { name: String(step), exact: true }).click();
          await page.locator(`.onboarding-canvas--step${step}`).waitFor();
          assert.match(await page.locator(".onboarding-canvas .caption").textContent(), new RegExp(`^0${step} · `));
          assert.ok(await page.locator(`.onboarding-stage ${stages[step]}`).isVisible(), `step ${step} stage`);
          assert.equal(await page.locator(".onboarding-position").textContent(), `${step} / 4`);
          await screenshot(page, `onboarding-step${step}-${width}`);
        }
      });
    });
  }
});
