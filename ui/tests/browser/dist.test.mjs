// The layout the desktop shell embeds: one page, one script, one style sheet, fonts and the
// persona picture, all under /assets/ with root-absolute addresses.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { distDir } from "./support.mjs";

test("dist holds one page, one script, one style sheet, fonts and the persona picture", async () => {
  assert.deepEqual(await readdir(distDir), ["assets", "index.html"]);
  const assets = await readdir(join(distDir, "assets"));
  const unexpected = assets.filter((name) =>
    !/^index-[\w-]+\.(js|css)$/.test(name) && !/\.woff2$/.test(name) && !/^tamsel-[\w-]+\.png$/.test(name));
  assert.deepEqual(unexpected, []);
  assert.equal(assets.filter((name) => name.endsWith(".js")).length, 1);
  assert.equal(assets.filter((name) => name.endsWith(".css")).length, 1);
  assert.equal(assets.filter((name) => name.startsWith("tamsel-")).length, 1);
  assert.ok(assets.some((name) => name.startsWith("instrument-sans-")));
  assert.ok(assets.some((name) => name.startsWith("jetbrains-mono-")));

  const html = await readFile(join(distDir, "index.html"), "utf8");
  assert.match(html, /<html lang="ko">/);
  assert.match(html, /<title>Keldane<\/title>/);
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1);
  assert.match(scripts[0][1], /type="module"/);
  assert.match(scripts[0][1], /src="\/assets\/index-[\w-]+\.js"/);
  assert.equal(scripts[0][2].trim(), "", "no inline script");
  assert.match(html, /<link rel="stylesheet"[^>]*href="\/assets\/index-[\w-]+\.css"/);
  assert.doesNotMatch(html, /style=|<style/);

  const css = await readFile(join(distDir, "assets", assets.find((name) => name.endsWith(".css"))), "utf8");
  const urls = [...css.matchAll(/url\(([^)]+)\)/g)].map((match) => match[1].replace(/["']/g, ""));
  assert.ok(urls.length > 0);
  for (const url of urls) assert.match(url, /^\/assets\/[\w-]+\.woff2$/);
});
