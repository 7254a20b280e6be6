// Rasterises art/tamsel.svg into src/assets/tamsel.png with the system's Chromium, keeping
// the transparent background. Run by hand after changing the drawing; the PNG is committed.
import { readFile, writeFile, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const size = Number(process.argv[2] ?? 512);
const svg = await readFile(join(root, "art", "tamsel.svg"), "utf8");
const profile = await mkdtemp(join(tmpdir(), "keldane-render-"));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run"],
  viewport: { width: size, height: size },
});
try {
  const page = await browser.newPage();
  await page.setContent(
    `<html><body style="margin:0;background:transparent">${svg.replace("<svg ", `<svg style="display:block;width:${size}px;height:${size}px" `)}</body></html>`,
  );
  const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
  await writeFile(join(root, "src", "assets", "tamsel.png"), png);
} finally {
  await browser.close();
  await rm(profile, { recursive: true, force: true });
}
