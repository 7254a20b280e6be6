// The first screen under a stand-in desktop shell: the document speaks the interface's language,
// and the guide's connections panel says it is checking while the core answers.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { faintTexts, launchBrowser, screenshot, startServer, withHostedPage, loadPreviewModule } from "./support.mjs";

let server;
let browser;
let samples;
before(async () => {
  const preview = await loadPreviewModule();
  samples = {
    overview: { ko: preview.previewOverview("ko"), en: preview.previewOverview("en") },
    connections: preview.previewConnections(),
  };
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const WORDS = {
  en: { other: "한국어", next: "Continue", checking: "Checking your subscription connections…", connected: "Connected" },
  ko: { other: "English", next: "계속", checking: "구독 연결 상태를 확인하는 중입니다…", connected: "연결됨" },
};
const documentLanguage = (page) => page.evaluate(() => document.documentElement.lang);

describe("the first screen", () => {
  for (const width of [1040, 1440]) {
    for (const language of ["ko", "en"]) {
      const words = WORDS[language];
      test(`speaks ${language} in the document and shows the connections loading, at ${width} pixels`, async () => {
        const answers = {
          load_workspace_overview: { value: samples.overview[language] },
          // The core reads both tools' sign-ins: a few seconds on a real machine.
          load_provider_connections: { value: samples.connections, delay: 5000 },
        };
        const options = { language, width, height: 720, answers, preferences: { onboarding_complete: false } };
        await withHostedPage(browser, server, options, async (page) => {
          assert.equal(await documentLanguage(page), language);
          // Choosing the other language changes the document's too, and back again.
          await page.getByRole("button", { name: words.other }).click();
          assert.equal(await documentLanguage(page), language === "en" ? "ko" : "en");
          await page.getByRole("button", { name: language === "en" ? "English" : "한국어" }).click();
          assert.equal(await documentLanguage(page), language);

          await page.getByRole("button", { name: words.next }).click();
          const panel = page.locator(".provider-connections");
          const status = panel.getByRole("status").getByText(words.checking);
          await status.waitFor();
          // Read at once: the answer may come while a loaded machine runs the next step.
          assert.deepEqual(await panel.evaluate((element) => ({
            busy: element.getAttribute("aria-busy"), rows: element.querySelectorAll(".provider-connection").length,
          })), { busy: "true", rows: 0 });
          assert.deepEqual(await faintTexts(page, ".provider-connections"), []);
          await screenshot(page, `first-screen-connections-loading-${language}-${width}`);
          await panel.locator(".provider-connection").first().waitFor();
          assert.equal(await panel.getByText(words.checking).count(), 0);
          await panel.getByText(words.connected).waitFor();
          assert.equal(await panel.getAttribute("aria-busy"), "false");
        });
      });
    }
  }
});
