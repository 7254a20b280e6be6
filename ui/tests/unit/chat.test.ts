import { describe, expect, test } from "vitest";
import type { ChatEvent, ChatModelOption, OperatorChatMessage, OperatorChatSession } from "../../src/types/records";
import {
  applyChatEvent, applyChatEvents, asksAboutTheNight, choiceText, choiceValid, conversationToReopen, currentOption,
  damageParts, displayList,
  effectiveModel, isReadable, lockState, repairChoice, requestGate, shortRelativeTime, sleepHoursFor, type ChatThread,
  type DisplayMessage, type EventContext,
} from "../../src/lib/chat";

function session(id: string, overrides: Partial<OperatorChatSession> = {}): OperatorChatSession {
  return {
    id, title: `title ${id}`, provider: "codex_subscription", native_session_id: null, model: null, effort: null,
    status: "idle", created_at: "2026-12-14T10:00:00Z", updated_at: "2026-12-14T10:00:00Z", last_error: null,
    message_count: 0, last_message: null, read_error: null, ...overrides,
  };
}

function stored(id: string, content: string, overrides: Partial<OperatorChatMessage> = {}): OperatorChatMessage {
  return {
    id, session_id: "chat-a", role: "assistant", content, route_label: "ChatGPT Codex app-server", tools: [],
    suggested_view: null, created_at: "2026-12-14T10:00:00Z", sequence: 2, read_error: null, ...overrides,
  };
}

const user: DisplayMessage = {
  id: "local:1", role: "user", content: "hello", routeLabel: null, tools: null, suggestedView: null, reasoning: null, error: false,
  readError: null,
};

const context: EventContext = { origin: "chat-a", failureRouteLabel: "Claude Code CLI" };
const open: ChatThread = { openId: "chat-a", conversations: [session("chat-b"), session("chat-a")], messages: [user] };
const started: ChatEvent = { event: "turn_started", session_id: "chat-a", turn_id: "t1", route_label: "Codex · gpt-5" };
const delta = (text: string): ChatEvent => ({ event: "assistant_delta", session_id: "chat-a", turn_id: "t1", delta: text });
const run = (events: ChatEvent[], thread = open, ctx = context) => applyChatEvents(thread, events, ctx, "en");
const streamOf = (thread: ChatThread) => thread.messages.find((message) => message.id === "stream:t1");

describe("stream events", () => {
  test.each<[string, ChatEvent[], (thread: ChatThread) => void]>([
    ["session_created opens the new conversation and puts it first", [
      { event: "session_created", session: session("chat-new") },
    ], (thread) => {
      expect(thread.openId).toBe("chat-new");
      expect(thread.conversations.map((entry) => entry.id)).toEqual(["chat-new", "chat-b", "chat-a"]);
    }],
    ["turn_started marks the entry running and adds one empty answer", [started, started], (thread) => {
      expect(thread.conversations.find((entry) => entry.id === "chat-a")?.status).toBe("running");
      expect(thread.messages.map((message) => message.id)).toEqual(["local:1", "stream:t1"]);
      expect(streamOf(thread)).toMatchObject({ content: "", routeLabel: "Codex · gpt-5", tools: null });
    }],
    ["assistant deltas append in order", [started, delta("Hel"), delta("lo "), delta("there")], (thread) => {
      expect(streamOf(thread)?.content).toBe("Hello there");
    }],
    ["a delta without its turn changes nothing", [delta("lost")], (thread) => {
      expect(thread).toBe(open);
    }],
    ["reasoning keeps its last 240 characters apart from the answer", [
      started,
      ...Array.from({ length: 10 }, (_, i): ChatEvent => ({ event: "reasoning_delta", session_id: "chat-a", turn_id: "t1", delta: String(i).repeat(100) })),
    ], (thread) => {
      const reasoning = streamOf(thread)?.reasoning ?? "";
      expect(reasoning).toHaveLength(240);
      expect(reasoning).toBe("7".repeat(40) + "8".repeat(100) + "9".repeat(100));
      expect(streamOf(thread)?.content).toBe("");
    }],
    ["two starts of one tool leave one pending trace, at the end", [
      started,
      { event: "tool_started", session_id: "chat-a", turn_id: "t1", tool: "search_sessions", label: "Search" },
      { event: "tool_started", session_id: "chat-a", turn_id: "t1", tool: "inspect_workspace", label: "Inspect" },
      { event: "tool_started", session_id: "chat-a", turn_id: "t1", tool: "search_sessions", label: "Search" },
    ], (thread) => {
      expect(streamOf(thread)?.tools).toEqual([
        { tool: "inspect_workspace", label: "Inspect", summary: "Inspecting…", success: true },
        { tool: "search_sessions", label: "Search", summary: "Inspecting…", success: true },
      ]);
    }],
    ["a completed tool replaces its pending trace", [
      started,
      { event: "tool_started", session_id: "chat-a", turn_id: "t1", tool: "search_sessions", label: "Search" },
      { event: "tool_completed", session_id: "chat-a", turn_id: "t1", trace: { tool: "search_sessions", label: "Search", summary: "3 found", success: false } },
    ], (thread) => {
      expect(streamOf(thread)?.tools).toEqual([{ tool: "search_sessions", label: "Search", summary: "3 found", success: false }]);
    }],
    ["message_completed replaces the streamed answer with the stored one", [
      started, delta("partial"),
      { event: "message_completed", session_id: "chat-a", turn_id: "t1", message: stored("message-9", "final", { suggested_view: "overnight" }) },
    ], (thread) => {
      expect(thread.messages.map((message) => message.id)).toEqual(["local:1", "message-9"]);
      expect(thread.messages[1]).toMatchObject({ content: "final", suggestedView: "overnight", error: false });
    }],
    ["message_completed without a start appends the message", [
      { event: "message_completed", session_id: "chat-a", turn_id: "t9", message: stored("message-9", "late") },
    ], (thread) => {
      expect(thread.messages.map((message) => message.id)).toEqual(["local:1", "message-9"]);
    }],
    ["turn_completed puts the stored conversation first", [
      { event: "turn_completed", session_id: "chat-a", turn_id: "t1", session: session("chat-a", { message_count: 2 }) },
    ], (thread) => {
      expect(thread.conversations.map((entry) => [entry.id, entry.message_count])).toEqual([["chat-a", 2], ["chat-b", 0]]);
    }],
    ["failure mid-stream drops the partial answer and shows the error once", [
      started, delta("half an ans"),
      { event: "failed", session_id: "chat-a", turn_id: "t1", message: "Codex app-server exited." },
    ], (thread) => {
      expect(thread.messages.map((message) => message.id)).toEqual(["local:1", "failure:chat-a"]);
      expect(thread.messages[1]).toMatchObject({ content: "Codex app-server exited.", routeLabel: "Claude Code CLI", error: true });
      expect(thread.conversations.find((entry) => entry.id === "chat-a")).toMatchObject({ status: "failed", last_error: "Codex app-server exited." });
    }],
    ["events of an unknown kind are ignored", [
      { event: "heartbeat", session_id: "chat-a" } as unknown as ChatEvent,
    ], (thread) => {
      expect(thread).toBe(open);
    }],
  ])("%s", (_name, events, check) => {
    check(run(events));
  });

  test("after the user opens another conversation, the turn changes only its list entry", () => {
    const elsewhere: ChatThread = { ...open, openId: "chat-b", messages: [] };
    const thread = run([
      started, delta("text"),
      { event: "message_completed", session_id: "chat-a", turn_id: "t1", message: stored("message-9", "done") },
      { event: "failed", session_id: "chat-a", turn_id: "t1", message: "late failure" },
    ], elsewhere);
    expect(thread.openId).toBe("chat-b");
    expect(thread.messages).toEqual([]);
    expect(thread.conversations.find((entry) => entry.id === "chat-a")?.status).toBe("failed");
  });

  test("a new conversation created while the user looks elsewhere is listed but not opened", () => {
    const thread = run([{ event: "session_created", session: session("chat-new") }], open, { ...context, origin: null });
    expect(thread.openId).toBe("chat-a");
    expect(thread.conversations[0].id).toBe("chat-new");
  });

  test("applying one event at a time equals applying the frame's batch", () => {
    const events: ChatEvent[] = [started, delta("a"), delta("b"), { event: "reasoning_delta", session_id: "chat-a", turn_id: "t1", delta: "r" }];
    let one = open;
    for (const event of events) one = applyChatEvent(one, event, context, "en");
    expect(run(events)).toEqual(one);
  });
});

describe("display list of a stored conversation", () => {
  test("a failed conversation ends with its error; unknown fields are left out", () => {
    const conversation = {
      session: session("chat-a", { status: "failed", last_error: "The app stopped before this turn completed.", provider: "claude_subscription" }),
      messages: [{ ...stored("message-1", "<b>hi</b>", { role: "user", route_label: null }), extra: { nested: true } }],
    };
    const list = displayList(conversation);
    expect(list.map((message) => [message.id, message.role, message.error])).toEqual([["message-1", "user", false], ["failure:chat-a", "assistant", true]]);
    expect(list[1].routeLabel).toBe("Claude Code CLI");
    expect(Object.keys(list[0])).not.toContain("extra");
  });

  test("messages the store could not read whole keep their place, marked, with what did read", () => {
    const list = displayList({
      session: session("chat-a"),
      messages: [
        stored("message-1", "first", { role: "user", sequence: 1 }),
        stored("", "", { role: "", sequence: 0, read_error: "column 0 holds blob, not text" }),
        stored("", "", { role: "user", sequence: 0, read_error: "column 3 holds text that is not UTF-8" }),
        stored("message-4", "kept text", { tools: [], read_error: "column 5: expected value at line 1 column 1" }),
        stored("message-5", "last", { read_error: null }),
      ],
    });
    expect(list.map((message) => [message.id, message.role, message.content, message.readError])).toEqual([
      ["message-1", "user", "first", null],
      ["unreadable:1", "assistant", "", "column 0 holds blob, not text"],
      ["unreadable:2", "user", "", "column 3 holds text that is not UTF-8"],
      ["message-4", "assistant", "kept text", "column 5: expected value at line 1 column 1"],
      ["message-5", "assistant", "last", null],
    ]);
  });

  test("a conversation is readable unless the store marked it", () => {
    expect(isReadable(session("chat-a"))).toBe(true);
    expect(isReadable(session("chat-a", { read_error: null }))).toBe(true);
    expect(isReadable(session("chat-a", { read_error: "column 1 holds blob, not text" }))).toBe(false);
  });

  // The view comes back to the conversation open before; a marked one only when it holds the text
  // of a send it refused, and then as if the user had asked, so a load failure still shows it.
  test.each([
    ["the one open before", "chat-b", [], { id: "chat-b", asked: false }],
    ["the newest readable when none was open", null, [], { id: "chat-a", asked: false }],
    ["the newest readable when the one before is gone", "chat-gone", ["chat-gone"], { id: "chat-a", asked: false }],
    ["not a marked one without unsent text", "chat-bad", [], { id: "chat-a", asked: false }],
    ["a marked one holding unsent text", "chat-bad", ["chat-bad"], { id: "chat-bad", asked: true }],
    ["a readable one holding unsent text, as asked", "chat-b", ["chat-b"], { id: "chat-b", asked: true }],
    ["not another conversation's draft", "chat-b", ["chat-bad"], { id: "chat-b", asked: false }],
  ] as const)("reopening: %s", (_name, remembered, drafts, expected) => {
    const list = [session("chat-bad", { read_error: "읽지 못한 메시지가 있습니다: 2번째 메시지" }), session("chat-a"), session("chat-b")];
    const holds = new Set<string>(drafts);
    expect(conversationToReopen(list, remembered, (id) => holds.has(id))).toEqual(expected);
  });

  test("reopening: nothing when no conversation reads", () => {
    expect(conversationToReopen([session("chat-bad", { read_error: "x" })], null, () => false)).toBeNull();
  });

  test("a failed conversation without an error text adds nothing", () => {
    expect(displayList({ session: session("chat-a", { status: "failed" }), messages: [] })).toEqual([]);
  });
});

function model(id: string, efforts: string[], extra: Partial<ChatModelOption> = {}): ChatModelOption {
  return { id, display_name: id.toUpperCase(), description: "", is_default: false, default_effort: null, supported_efforts: efforts, ...extra };
}

const OPTIONS = [
  model("mini", []),
  model("big", ["low", "medium", "high"], { is_default: true, default_effort: "medium" }),
  model("fast", ["low", "high"]),
];

describe("choice and its repair", () => {
  test.each<[string, string | null, string | null, { model: string | null; effort: string | null; notice: string | null } | null]>([
    ["a valid choice stands", "big", "high", null],
    ["a model without efforts and no effort stands", "mini", null, null],
    ["no stored model takes the default and its default effort, without a notice", null, null, { model: "big", effort: "medium", notice: null }],
    ["a model no longer offered becomes the default, named in the notice", "retired-9", "high", { model: "big", effort: "high", notice: "retired-9 is no longer available. This conversation now uses BIG." }],
    ["an unsupported effort becomes the model's first effort", "fast", "medium", { model: "fast", effort: "low", notice: "medium effort is not supported. This conversation now uses low." }],
    ["a stored effort on a model without efforts becomes none", "mini", "high", { model: "mini", effort: null, notice: "high effort is not supported. This conversation now uses the provider default." }],
    ["a model without a default effort gets its first one", "fast", null, { model: "fast", effort: "low", notice: null }],
  ])("%s", (_name, selected, effort, expected) => {
    expect(repairChoice(OPTIONS, { model: selected, effort }, "en")).toEqual(expected);
  });

  test("the Korean notice names the old model and the new one", () => {
    expect(repairChoice(OPTIONS, { model: "old", effort: null }, "ko")?.notice)
      .toBe("이전에 사용하던 old 모델은 더 이상 선택할 수 없어 BIG(으)로 바꿨습니다.");
  });

  test("nothing to repair without options", () => {
    expect(repairChoice([], { model: "x", effort: null }, "en")).toBeNull();
  });

  test.each<[string, boolean, string | null, string | null, boolean]>([
    ["models not ready", false, "big", "high", false],
    ["no chosen model", true, "gone", "high", false],
    ["supported effort", true, "big", "low", true],
    ["effort missing on a model with efforts", true, "big", null, false],
    ["effort on a model without efforts", true, "mini", "low", false],
    ["no effort on a model without efforts", true, "mini", null, true],
  ])("choice valid: %s", (_name, ready, selected, effort, valid) => {
    expect(choiceValid(OPTIONS, ready, { model: selected, effort })).toBe(valid);
  });

  test("effective model: the chosen one, else the default, else the first", () => {
    expect(effectiveModel(OPTIONS, "fast")?.id).toBe("fast");
    expect(effectiveModel(OPTIONS, "gone")?.id).toBe("big");
    expect(effectiveModel([model("a", []), model("b", [])], null)?.id).toBe("a");
    expect(effectiveModel([], null)).toBeNull();
  });

  test("choice text", () => {
    expect(choiceText(OPTIONS, { model: "big", effort: "high" }, "en")).toBe("BIG · high");
    expect(choiceText(OPTIONS, { model: "gone", effort: null }, "en")).toBe("gone");
    expect(choiceText(OPTIONS, { model: null, effort: null }, "ko")).toBe("공급자 기본 모델");
  });

  test("the unverified option stands in for a route the list lacks", () => {
    expect(currentOption([], "claude_subscription")).toMatchObject({ available: false, tool_mode: "Context briefing", message: "Provider status could not be verified." });
  });
});

describe("lock", () => {
  const base = { sending: false, running: false, saving: false, loadingModels: false, modelsForOther: false, available: true, valid: true, text: "hi" };
  test.each<[string, Partial<typeof base>, Partial<ReturnType<typeof lockState>>]>([
    ["idle", {}, { locked: false, composerDisabled: false, sendDisabled: false, selectorsDisabled: false, suggestionsDisabled: false }],
    ["sending locks everything", { sending: true }, { locked: true, composerDisabled: true, sendDisabled: true, selectorsDisabled: true, suggestionsDisabled: true }],
    ["a running conversation locks the composer and selectors", { running: true }, { locked: true, composerDisabled: true, sendDisabled: true, selectorsDisabled: true, suggestionsDisabled: false }],
    ["saving blocks sending but not typing", { saving: true }, { locked: false, composerDisabled: false, sendDisabled: true, selectorsDisabled: true }],
    ["blank text", { text: "  \n " }, { sendDisabled: true }],
    ["an invalid choice", { valid: false }, { sendDisabled: true, suggestionsDisabled: true }],
    ["an unavailable route", { available: false }, { sendDisabled: true }],
    ["models of another route", { modelsForOther: true }, { selectorsDisabled: true, sendDisabled: false }],
  ])("%s", (_name, input, expected) => {
    expect(lockState({ ...base, ...input })).toMatchObject(expected);
  });
});

describe("text rules", () => {
  test.each<[string, boolean]>([
    ["What should run tonight?", true],
    ["TONIGHT", true],
    ["check the heroic logs", true], // roi inside a longer word
    ["오늘 밤에 뭐 하지", true],
    ["구독량 얼마나 남았어", true],
    ["run it while I sleep", true],
    ["explain this project", false],
  ])("night question: %s", (text, expected) => {
    expect(asksAboutTheNight(text)).toBe(expected);
  });

  test("sleep hours follow the toggle or the keywords", () => {
    expect(sleepHoursFor("status please", false, 9)).toBeNull();
    expect(sleepHoursFor("status please", true, 9)).toBe(9);
    expect(sleepHoursFor("plan for tonight", false, 7.5)).toBe(7.5);
  });

  const now = Date.parse("2026-12-14T12:00:00Z");
  test.each<[string, string, string]>([
    ["garbage", "unknown", "시간 미상"],
    ["2026-12-14T11:59:16Z", "now", "방금"],
    ["2026-12-14T11:59:15Z", "1m ago", "1분 전"],
    ["2026-12-14T11:00:30Z", "1h ago", "1시간 전"],
    ["2026-12-13T12:20:00Z", "1d ago", "1일 전"],
    ["2026-01-14T12:00:00Z", "334d ago", "334일 전"],
    ["2026-12-15T12:00:00Z", "now", "방금"],
  ])("short time of %s", (value, en, ko) => {
    expect(shortRelativeTime(value, "en", now)).toBe(en);
    expect(shortRelativeTime(value, "ko", now)).toBe(ko);
  });

  test("only the newest model load may write its result", () => {
    const gate = requestGate();
    const first = gate.begin();
    const second = gate.begin();
    expect(gate.isCurrent(first)).toBe(false);
    expect(gate.isCurrent(second)).toBe(true);
  });
});

describe("damage reasons", () => {
  test("the core's reason is told apart from the store's own detail; a text without one is all reason", () => {
    const cases: [string, string, string | null][] = [
      ["본문의 글자가 깨져 읽을 수 없습니다 (column 3 holds text that is not UTF-8)", "본문의 글자가 깨져 읽을 수 없습니다", "column 3 holds text that is not UTF-8"],
      ["대화를 읽지 못했습니다: 공급자의 형식이 맞지 않아 읽을 수 없습니다 (column 2: unknown chat provider: \"x (y)\")",
        "대화를 읽지 못했습니다: 공급자의 형식이 맞지 않아 읽을 수 없습니다", "column 2: unknown chat provider: \"x (y)\""],
      ["column 1 holds blob, not text", "column 1 holds blob, not text", null],
      ["the store (mostly) reads", "the store (mostly) reads", null],
      ["", "", null],
    ];
    for (const [text, reason, detail] of cases) expect(damageParts(text), text).toEqual({ reason, detail });
  });
});
