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
