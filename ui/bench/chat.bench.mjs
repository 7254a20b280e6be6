// Benchmark, not a test: how the built chat view keeps up with a long answer and a long
// conversation. Runs dist/ in the system's Chromium behind a stand-in desktop shell and prints
// the figures. `npm run build && node bench/chat.bench.mjs`
import { launchBrowser, openPage, startServer, storedPreferences } from "../tests/browser/support.mjs";

const DELTAS = 5_000;
const MESSAGES = 500;
const ROUNDS = 3;

function installShell({ conversation }) {
  const channels = new Map();
  const now = new Date().toISOString();
  const overview = {
    snapshot: { generated_at: now, sessions: [], providers: [], warnings: [], privacy_note: "" },
    control_board: { generated_at: now, items: [], warnings: [], read_only: true, methodology: "" },
    context_index: { generated_at: now, window_hours: 24, projects: [], warnings: [], ephemeral: true, methodology: "" },
    tamsel_watch: { observed_sessions: 3, running_sessions: 1, quiet_sessions: 2, needs_you_items: 0, unresolved_sessions: 0, warning_count: 0, state: "clear", focus: null, read_only: true, methodology: "" },
  };
  const answers = {
    load_workspace_overview: overview,
    load_chat_providers: [{ provider: "codex_subscription", label: "Codex subscription", route_label: "ChatGPT Codex app-server", available: true, authenticated: true, plan: null, tool_mode: "Dynamic tools", message: "" }],
    load_chat_models: [{ id: "m", display_name: "Model", description: "", is_default: true, default_effort: null, supported_efforts: [] }],
    load_operator_chat_sessions: conversation === null ? [] : [conversation.session],
    load_operator_chat_session: conversation,
    update_operator_chat_configuration: conversation?.session,
  };
  window.__KELDANE__ = {
    invoke(name, args) {
      if (name === "send_chat_message") {
        return new Promise((resolve) => {
          window.__turn = { emit: (event) => channels.get(args.onEvent)(event), resolve };
        });
      }
      return Promise.resolve(structuredClone(answers[name]));
    },
    channel(handler) {
      const id = `channel-${channels.size + 1}`;
      channels.set(id, handler);
      return id;
    },
    closeChannel(id) { channels.delete(id); },
  };
}

function longConversation() {
  const session = {
    id: "chat-long", title: "Long conversation", provider: "codex_subscription", native_session_id: null, model: "m",
    effort: null, status: "idle", created_at: new Date().toISOString(), updated_at: new Date().toISOString(),
    last_error: null, message_count: MESSAGES, last_message: null,
  };
  const messages = Array.from({ length: MESSAGES }, (_, i) => ({
    id: `message-${i}`, session_id: session.id, role: i % 2 === 0 ? "user" : "assistant",
    content: i % 2 === 0
      ? `Question ${i}: what changed in **heron-api** since yesterday?`
      : `**Answer ${i}.** The schema migration is waiting for review.\n\n- step one of ${i}\n- step two\n- step three\n\n`
        + "A longer paragraph that wraps over a few lines so the row has a realistic height. ".repeat(3),
    route_label: i % 2 === 0 ? null : "Codex · m",
    tools: i % 2 === 0 ? [] : [{ tool: "inspect_workspace", label: "Today's context", summary: "4 work items", success: true }],
    suggested_view: null, created_at: new Date().toISOString(), sequence: i + 1,
  }));
  return { session, messages };
}

async function open(browser, url, conversation) {
  const session = await openPage(browser, { width: 1440, height: 900 });
  await session.context.addInitScript((text) => localStorage.setItem("tamsel.preferences.v1", text), storedPreferences());
  await session.context.addInitScript(installShell, { conversation });
  await session.page.goto(url);
  await session.page.locator(".chat-view").waitFor();
  return session;
}

// Streams DELTAS small deltas the way the core's channel delivers them (a few per task), and
// measures from the 5,000th delta's arrival to the first frame after it is on screen; also the
// longest gap between frames during the stream, which is what typing would feel.
async function streamFigures(page) {
  await page.waitForFunction(() => !document.querySelector(".chat-composer textarea").disabled);
  await page.getByRole("textbox").fill("Write a long answer");
  await page.waitForFunction(() => !document.querySelector(".chat-send").disabled);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__turn !== undefined);
  return page.evaluate((count) => new Promise((resolve) => {
    const turn = { session_id: "chat-new", turn_id: "turn-1" };
    window.__turn.emit({ event: "turn_started", ...turn, route_label: "Codex" });
    const frames = [];
    let streaming = true;
    const tick = (time) => {
      frames.push(time);
      if (streaming) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    let sent = 0;
    const started = performance.now();
    const pump = () => {
      for (let i = 0; i < 8 && sent < count - 1; i += 1) {
        sent += 1;
        window.__turn.emit({ event: "assistant_delta", ...turn, delta: sent % 40 === 0 ? "\n\n" : `tok${sent} ` });
      }
      if (sent < count - 1) {
        setTimeout(pump, 0);
        return;
      }
      const marker = "LAST-DELTA-MARKER";
      const sentAt = performance.now();
      window.__turn.emit({ event: "assistant_delta", ...turn, delta: marker });
      const log = document.querySelector(".chat-log");
      const waitShown = () => {
        if (log.lastElementChild?.textContent?.includes(marker)) {
          requestAnimationFrame(() => {
            const shownAt = performance.now();
            streaming = false;
            const gaps = frames.slice(1).map((time, i) => time - frames[i]);
            resolve({
              lastDeltaMs: shownAt - sentAt,
              streamMs: shownAt - started,
              frames: frames.length,
              longestFrameGapMs: Math.max(...gaps),
              characters: log.lastElementChild.textContent.length,
            });
          });
          return;
        }
        requestAnimationFrame(waitShown);
      };
      requestAnimationFrame(waitShown);
    };
    pump();
  }), DELTAS);
}

// Scrolls the 500-message conversation from the bottom to the top, a step per frame, and
// reports the frame times.
async function scrollFigures(page) {
  await page.locator(".chat-turn").nth(MESSAGES - 1).waitFor();
  await page.waitForTimeout(500);
  return page.evaluate(() => new Promise((resolve) => {
    const scroller = document.querySelector(".chat-scroll");
    scroller.scrollTop = scroller.scrollHeight;
    const frames = [];
    const step = Math.max(60, scroller.scrollHeight / 600);
    const tick = (time) => {
      frames.push(time);
      if (scroller.scrollTop > 0) {
        scroller.scrollTop -= step;
        requestAnimationFrame(tick);
        return;
      }
      const gaps = frames.slice(1).map((value, i) => value - frames[i]).sort((a, b) => a - b);
      resolve({
        frames: gaps.length,
        meanFrameMs: gaps.reduce((sum, gap) => sum + gap, 0) / gaps.length,
        p95FrameMs: gaps[Math.floor(gaps.length * 0.95)],
        worstFrameMs: gaps[gaps.length - 1],
        rows: document.querySelectorAll(".chat-turn").length,
      });
    };
    requestAnimationFrame(tick);
  }));
}

const round = (value) => Math.round(value * 10) / 10;

const server = await startServer();
const browser = await launchBrowser();
try {
  for (let i = 0; i < ROUNDS; i += 1) {
    const streaming = await open(browser, server.url, null);
    const stream = await streamFigures(streaming.page);
    await streaming.close();
    const scrolling = await open(browser, server.url, longConversation());
    const scroll = await scrollFigures(scrolling.page);
    await scrolling.close();
    console.log(
      `round ${i + 1}: 5,000th delta on screen after ${round(stream.lastDeltaMs)} ms `
      + `(whole stream ${round(stream.streamMs)} ms, ${stream.frames} frames, longest frame gap ${round(stream.longestFrameGapMs)} ms, `
      + `${stream.characters} characters); scrolling ${scroll.rows} messages: mean frame ${round(scroll.meanFrameMs)} ms, `
      + `p95 ${round(scroll.p95FrameMs)} ms, worst ${round(scroll.worstFrameMs)} ms over ${scroll.frames} frames`,
    );
  }
} finally {
  await browser.close();
  await server.close();
}
