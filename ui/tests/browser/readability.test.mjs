// The board and the inbox at the widest usual window and at the smallest one, in both languages:
// screenshots kept as artefacts, and the layout faults that make them hard to read checked.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { faintTexts, launchBrowser, openPage, screenshot, startServer, storedPreferences } from "./support.mjs";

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

const SIZES = [[1440, 900], [1040, 680]];
const nav = (page, name) => page.getByRole("navigation", { name: /Workspace|작업 화면/ }).getByRole("button", { name });

async function openShell(language, width, height) {
  const session = await openPage(browser, { width, height });
  await session.page.goto(server.url);
  await session.page.evaluate((text) => localStorage.setItem("tamsel.preferences.v1", text), storedPreferences({ language }));
  await session.page.goto(server.url);
  await session.page.locator(".app-shell").waitFor();
  return session;
}

describe("board and inbox screenshots, and every view's text readable against its background", () => {
  for (const [width, height] of SIZES) {
    for (const language of ["ko", "en"]) {
      test(`${language} at ${width}x${height}`, async () => {
        const session = await openShell(language, width, height);
        const { page } = session;
        try {
          // Captions included: every text reaches 4.5:1 against what it is drawn on.
          await page.locator(".tamsel-watch").waitFor();
          assert.deepEqual(await faintTexts(page, ".app-shell"), [], "chat view");
          await nav(page, /Control board|작업 관제판/).click();
          await page.locator(".board-lane").first().waitFor();
          await screenshot(page, `readability-board-${language}-${width}`);
          assert.deepEqual(await faintTexts(page, ".app-shell"), [], "board");
          const board = await page.evaluate(() => {
            const lines = (element) => Math.round(element.getBoundingClientRect().height / parseFloat(getComputedStyle(element).lineHeight));
            return {
              origins: [...document.querySelectorAll(".rail-origin")].map(lines),
              destinations: [...document.querySelectorAll(".rail-lane")].map(lines),
              memoryCounts: [...document.querySelectorAll(".project-memory-count")].map(lines),
              pulseLabels: [...document.querySelectorAll(".board-pulse-label")].map(lines),
            };
          });
          // Provenance and counts read as whole phrases, not words stacked one per line.
          for (const [name, counts] of Object.entries(board)) {
            assert.ok(counts.length > 0, name);
            assert.ok(counts.every((count) => count <= (name === "memoryCounts" ? 2 : 1)), `${name}: ${counts}`);
          }

          await nav(page, /Session inbox|세션 인박스/).click();
          await page.locator("main.workspace").waitFor();
          await screenshot(page, `readability-inbox-${language}-${width}`);
          // The search hint names this system's modifier key.
          assert.equal((await page.locator(".search-hint").textContent()).trim(), "Ctrl K");
          // The sidebar's footer is in view, not below the fold.
          const sidebar = await page.evaluate(() => {
            const aside = document.querySelector(".sidebar");
            const footer = document.querySelector(".privacy-lock").getBoundingClientRect();
            return { overflow: aside.scrollHeight - aside.clientHeight, footerBottom: footer.bottom };
          });
          assert.ok(sidebar.overflow <= 0 && sidebar.footerBottom <= height, JSON.stringify(sidebar));
          assert.deepEqual(await faintTexts(page, ".app-shell"), [], "inbox");
          await nav(page, /Overnight|오늘 밤 추천/).click();
          await page.locator(".morning-brief-section").waitFor();
          assert.deepEqual(await faintTexts(page, ".app-shell"), [], "overnight");
          await nav(page, /Settings|설정/).click();
          await page.locator(".provider-connection").first().waitFor();
          assert.deepEqual(await faintTexts(page, ".app-shell"), [], "settings");
          assert.deepEqual(session.problems, []);
        } finally {
          await session.close();
        }
      });
    }
  }
});

describe("the board's lanes beyond the window's edges", () => {
  // Each lane's name and whether it lies wholly inside what the board shows.
  const laneView = (page) => page.evaluate(() => {
    const board = document.querySelector(".control-board").getBoundingClientRect();
    return [...document.querySelectorAll(".board-lane")].map((lane) => {
      const box = lane.getBoundingClientRect();
      return { name: lane.getAttribute("aria-label"), inView: box.left >= board.left - 1 && box.right <= board.right + 1 };
    });
  });
  const shownLanes = async (page) => (await laneView(page)).filter((lane) => lane.inView).map((lane) => lane.name);
  const scrollLeft = (page) => page.locator(".control-board").evaluate((board) => board.scrollLeft);
  const boardTop = (page) => page.locator(".control-board").evaluate((board) => board.getBoundingClientRect().top);
  // Waits until the board has scrolled away from `from` and stands still.
  async function scrollSettles(page, from) {
    let last = from;
    for (;;) {
      await page.waitForTimeout(150);
      const at = await scrollLeft(page);
      if (at !== from && at === last) return;
      last = at;
    }
  }
  // Waits until the fade on that edge of the board settles at `opacity` (it eases in and out).
  const fadeSettles = (page, side, opacity) => page.waitForFunction(([pseudo, opacity]) =>
    getComputedStyle(document.querySelector(".control-board").parentElement, pseudo).opacity === opacity,
  [side === "left" ? "::before" : "::after", String(opacity)]);

  // Presses the cue from the keyboard until it is gone; each press brings a lane not shown before into view.
  async function pageThrough(page, cue, most) {
    for (let press = 1; await cue.count() > 0; press += 1) {
      assert.ok(press <= most, `at most ${most} presses`);
      const shown = await shownLanes(page);
      const from = await scrollLeft(page);
      await cue.focus();
      await page.keyboard.press("Enter");
      await scrollSettles(page, from);
      const now = await shownLanes(page);
      assert.ok(now.some((lane) => !shown.includes(lane)), `${now} after ${shown}`);
    }
  }

  // The cue names how many lanes lie on its side, and which, readably.
  async function assertNames(page, cue, language, side, lanes) {
    const text = await cue.textContent();
    const count = language === "en"
      ? `${lanes.length} more lane${lanes.length === 1 ? "" : "s"} to the ${side}`
      : `${side === "right" ? "오른쪽" : "왼쪽"}에 레인 ${lanes.length}개 더`;
    assert.ok(text.includes(count), `${text} says ${count}`);
    for (const lane of lanes) assert.ok(text.includes(lane), `${text} names ${lane}`);
    assert.equal(await cue.getAttribute("aria-controls"), await page.locator(".control-board").getAttribute("id"));
    assert.deepEqual(await faintTexts(page, ".board-lanes-cue"), []);
  }

  for (const language of ["ko", "en"]) {
    test(`are named by a button that pages to them at 1040 pixels, and need none at 1440, in ${language}`, async () => {
      for (const [width, height] of SIZES) {
        const session = await openShell(language, width, height);
        const { page } = session;
        try {
          await nav(page, /Control board|작업 관제판/).click();
          await page.locator(".board-lane").first().waitFor();
          const right = page.locator(".board-lanes-more--right");
          const left = page.locator(".board-lanes-more--left");
          if (width === 1440) {
            // Every lane is in view: no cue and no fade.
            assert.ok((await laneView(page)).every((lane) => lane.inView));
            assert.equal(await page.locator(".board-lanes-more").count(), 0);
            await fadeSettles(page, "right", 0);
            await fadeSettles(page, "left", 0);
            continue;
          }
          const hidden = (await laneView(page)).filter((lane) => !lane.inView).map((lane) => lane.name);
          assert.ok(hidden.length > 0, "the window is narrower than the lanes");
          await right.waitFor();
          assert.equal(await left.count(), 0);
          await fadeSettles(page, "right", 1);
          await fadeSettles(page, "left", 0);
          await screenshot(page, `board-lanes-cue-${language}-${width}`);
          await assertNames(page, right, language, "right", hidden);
          const top = await boardTop(page);

          await pageThrough(page, right, hidden.length);
          const lanes = await laneView(page);
          assert.equal(lanes.at(-1).inView, true, `${lanes.at(-1).name} is reached`);
          // Now lanes lie to the left: that edge fades and its cue names them; the board has not moved down or up.
          await fadeSettles(page, "left", 1);
          await fadeSettles(page, "right", 0);
          await screenshot(page, `board-lanes-end-${language}-${width}`);
          await assertNames(page, left, language, "left", lanes.filter((lane) => !lane.inView).map((lane) => lane.name));
          assert.equal(await boardTop(page), top);

          await pageThrough(page, left, lanes.length);
          assert.equal((await laneView(page))[0].inView, true);
          assert.equal(await right.count(), 1);
          assert.deepEqual(session.problems, []);
        } finally {
          await session.close();
        }
      }
    });
  }
});
