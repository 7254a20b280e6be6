// Serves the built dist/ on 127.0.0.1 under a strict content security policy and drives the
// system's Chromium through playwright-core.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFile, mkdir } from "node:fs/promises";
import { dirname, extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { createServer as createViteServer } from "vite";

const uiRoot = dirname(dirname(dirname(fileURLToPath(import.meta.url))));
export const distDir = join(uiRoot, "dist");
export const artifactDir = join(uiRoot, "..", "test-artifacts", "ui");

// The policy the desktop shell gives the page: nothing inline, nothing remote, no eval.
export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self'",
  "font-src 'self'",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "frame-ancestors 'none'",
].join("; ");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

// The interface's preview samples, loaded through Vite once; they stand in for the core's answers.
export async function loadPreviewModule() {
  const vite = await createViteServer({
    root: dirname(distDir), configFile: false, logLevel: "silent", appType: "custom",
    server: { middlewareMode: true, hmr: false },
  });
  try {
    return await vite.ssrLoadModule("/src/preview/index.ts");
  } finally {
    await vite.close();
  }
}

export async function startServer() {
  const server = createServer(async (request, response) => {
    try {
      const path = decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname);
      const relative = path === "/" ? "index.html" : path.slice(1);
      const file = normalize(join(distDir, relative));
      if (!file.startsWith(distDir + sep)) throw new Error("outside dist");
      const body = await readFile(file);
      response.writeHead(200, {
        "content-type": TYPES[extname(file)] ?? "application/octet-stream",
        "content-security-policy": CONTENT_SECURITY_POLICY,
        "cache-control": "no-store",
      });
      response.end(body);
    } catch {
      response.writeHead(404, { "content-type": "text/plain" });
      response.end("not found");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// One browser per test file; playwright gives it a fresh temporary profile folder.
export function launchBrowser() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS, timeout: 30_000 });
}

// A fresh context (its own storage) and page; `problems` collects page errors, console errors,
// failed loads and content-security-policy violations so a test can require there were none.
export async function openPage(browser, { locale = "en-US", width = 1440, height = 900, reducedMotion = "no-preference", timezoneId } = {}) {
  const context = await browser.newContext({ locale, viewport: { width, height }, reducedMotion, timezoneId });
  context.setDefaultTimeout(10_000);
  const problems = [];
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.error(`csp violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  const page = await context.newPage();
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  page.on("console", (message) => {
    // Failed loads are reported below with their address.
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      problems.push(`console: ${message.text()}`);
    }
  });
  page.on("response", (response) => {
    const path = new URL(response.url()).pathname;
    // Chromium asks for a site icon on its own; the page names none.
    if (response.status() >= 400 && path !== "/favicon.ico") problems.push(`http ${response.status()}: ${path}`);
  });
  return { context, page, problems, close: () => context.close() };
}

export async function screenshot(page, name) {
  await mkdir(artifactDir, { recursive: true });
  await page.screenshot({ path: join(artifactDir, `${name}.png`) });
}

// Preferences that skip the first-run guide, in the stored form.
export function storedPreferences(overrides = {}) {
  return JSON.stringify({
    language: "en",
    default_chat_provider: "codex_subscription",
    default_chat_models: {},
    default_chat_efforts: {},
    default_overnight_hours: 7,
    onboarding_complete: true,
    ...overrides,
  });
}

// Opens the built page under a stand-in desktop shell. `answers` maps a command to {value} or
// {error} (optionally with `delay` in ms), to a list of them taken in turn (the last repeats), or to
// {byTask} keyed by the call's taskId; a command without an answer is "not in this build". Every
// call is kept in window.__calls.
export async function openHostedPage(browser, server, { language = "en", width = 1440, height = 900, answers = {}, fakeClock = false, preferences = {}, timezoneId } = {}) {
  const session = await openPage(browser, { width, height, timezoneId });
  if (fakeClock) await session.page.clock.install();
  await session.context.addInitScript(({ answers, preferences }) => {
    localStorage.setItem("tamsel.preferences.v1", preferences);
    window.__answers = answers;
    window.__calls = [];
    window.__KELDANE__ = {
      invoke(name, args) {
        window.__calls.push({ name, args });
        let answer = window.__answers[name];
        if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
        if (answer !== undefined && "byTask" in answer) answer = answer.byTask[args.taskId];
        if (answer === undefined) answer = { error: `이 기능은 아직 이 빌드에 없습니다: ${name}` };
        return new Promise((resolve, reject) => setTimeout(() => {
          if ("value" in answer) resolve(answer.value);
          else reject(answer.error);
        }, answer.delay ?? 20));
      },
      channel() { return "__CHANNEL__:1"; },
      closeChannel() {},
    };
  }, { answers, preferences: storedPreferences({ language, ...preferences }) });
  await session.page.goto(server.url);
  await session.page.locator(preferences.onboarding_complete === false ? ".onboarding-shell" : ".app-shell").waitFor();
  return session;
}

// Runs `body` on a hosted page, then checks that the page reported no problem.
export async function withHostedPage(browser, server, options, body) {
  const session = await openHostedPage(browser, server, options);
  try {
    await body(session.page);
    assert.deepEqual(session.problems, []);
  } finally {
    await session.close();
  }
}

// Visible text under `scope` whose contrast with the background it is drawn on is below 4.5:1, as
// "ratio · size · text" lines. The background is every ancestor's colour laid over the page's;
// disabled controls are left out, as the contrast rule leaves them out.
export function faintTexts(page, scope = "body", { minimum = 4.5 } = {}) {
  return page.evaluate(({ scope, minimum }) => {
    const rgba = (text) => { const v = text.match(/[\d.]+/g).map(Number); return [v[0], v[1], v[2], v[3] ?? 1]; };
    const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
    const luminance = (colour) => {
      const [r, g, b] = colour.slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const found = [];
    for (const root of document.querySelectorAll(scope)) {
      for (const element of [root, ...root.querySelectorAll("*")]) {
        if (![...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim() !== "")) continue;
        const box = element.getBoundingClientRect();
        const style = getComputedStyle(element);
        if (box.width === 0 || box.height === 0 || style.visibility === "hidden") continue;
        if (element.closest(":disabled, [aria-disabled='true']")) continue;
        const chain = [];
        for (let node = element; node !== null; node = node.parentElement) chain.unshift(node);
        let background = rgba(getComputedStyle(document.documentElement).backgroundColor);
        if (background[3] === 0) background = [12, 15, 21, 1];
        let opacity = 1;
        for (const node of chain) {
          const nodeStyle = getComputedStyle(node);
          const colour = rgba(nodeStyle.backgroundColor);
          if (colour[3] > 0) background = over(colour, background);
          opacity *= Number(nodeStyle.opacity);
        }
        const ink = rgba(style.color);
        const drawn = over([ink[0], ink[1], ink[2], ink[3] * opacity], background);
        const [light, dark] = [luminance(drawn), luminance(background)].sort((a, b) => b - a);
        const ratio = (light + 0.05) / (dark + 0.05);
        if (ratio < minimum) found.push(`${ratio.toFixed(2)} · ${style.fontSize} · ${element.textContent.trim().slice(0, 50)}`);
      }
    }
    return found;
  }, { scope, minimum });
}

// The boxes of the elements `selectors` name (each visible one) that are cut off, leave `container`,
// or overlap one another, as readable lines; an empty list means every text is whole and apart.
export function layoutFaults(page, container, selectors) {
  return page.evaluate(({ container, selectors }) => {
    const outer = document.querySelector(container).getBoundingClientRect();
    const boxes = [];
    for (const selector of selectors) {
      for (const element of document.querySelectorAll(`${container} ${selector}`)) {
        const box = element.getBoundingClientRect();
        if (getComputedStyle(element).display === "none") continue;
        boxes.push({ name: `${selector} "${element.textContent.trim().slice(0, 30)}"`, element, box });
      }
    }
    const faults = [];
    for (const { name, element, box } of boxes) {
      if (box.width < 2 || box.height < 2) faults.push(`${name} has no room`);
      if (element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 1) faults.push(`${name} is cut off`);
      if (box.left < outer.left - 0.5 || box.right > outer.right + 0.5 || box.top < outer.top - 0.5 || box.bottom > outer.bottom + 0.5) faults.push(`${name} leaves ${container}`);
    }
    for (let i = 0; i < boxes.length; i += 1) {
      for (let j = i + 1; j < boxes.length; j += 1) {
        const [a, b] = [boxes[i], boxes[j]];
        if (a.element.contains(b.element) || b.element.contains(a.element)) continue;
        const across = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
        const down = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
        if (across > 0.5 && down > 0.5) faults.push(`${a.name} overlaps ${b.name}`);
      }
    }
    return faults;
  }, { container, selectors });
}
