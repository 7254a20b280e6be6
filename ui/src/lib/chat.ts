// The chat view's logic without React: display messages, the stream events, the route/model/
// effort choice with its repair, and the small text rules. The view only wires these up.
import type {
  ChatEvent, ChatModelOption, ChatProvider, ChatProviderOption, ChatToolTrace, OperatorChatConversation,
  OperatorChatMessage, OperatorChatSession,
} from "../types/records";
import { fill, tx, type Language } from "./i18n";

export interface DisplayMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  routeLabel: string | null;
  tools: ChatToolTrace[] | null;
  suggestedView: string | null;
  reasoning: string | null;
  error: boolean;
  // A stored message that could not be read whole: shown with what did read, and marked.
  readError: string | null;
}

// What the conversation area shows and the list beside it; events change all three together.
export interface ChatThread {
  openId: string | null;
  conversations: OperatorChatSession[];
  messages: DisplayMessage[];
}

export const EMPTY_THREAD: ChatThread = { openId: null, conversations: [], messages: [] };

export const STREAM_PREFIX = "stream:";
const REASONING_KEPT = 240;

export const UNVERIFIED_PROVIDERS: readonly ChatProviderOption[] = [
  {
    provider: "codex_subscription",
    label: "Codex subscription",
    route_label: "ChatGPT Codex app-server",
    available: false,
    authenticated: false,
    plan: null,
    tool_mode: "Dynamic tools",
    message: "Provider status could not be verified.",
  },
  {
    provider: "claude_subscription",
    label: "Claude subscription",
    route_label: "Claude Code CLI",
    available: false,
    authenticated: false,
    plan: null,
    tool_mode: "Context briefing",
    message: "Provider status could not be verified.",
  },
];

export function routeLabelOf(provider: ChatProvider): string {
  return provider === "codex_subscription" ? "ChatGPT Codex app-server" : "Claude Code CLI";
}

export function chatRouteLabel(provider: string, language: Language): string {
  return provider === "codex_subscription"
    ? tx(language, "Codex 구독", "Codex subscription")
    : tx(language, "Claude 구독", "Claude subscription");
}

export function currentOption(options: readonly ChatProviderOption[], provider: ChatProvider): ChatProviderOption {
  return options.find((option) => option.provider === provider)
    ?? UNVERIFIED_PROVIDERS.find((option) => option.provider === provider)
    ?? UNVERIFIED_PROVIDERS[0];
}

// A stored row whose id could not be read is still shown: `index` keeps its place apart.
export function toDisplay(message: OperatorChatMessage, index = 0): DisplayMessage {
  const readError = typeof message.read_error === "string" ? message.read_error : null;
  return {
    id: message.id !== "" ? message.id : `unreadable:${index}`,
    role: message.role === "user" ? "user" : "assistant",
    content: typeof message.content === "string" ? message.content : "",
    routeLabel: message.route_label ?? null,
    tools: Array.isArray(message.tools) ? message.tools : null,
    suggestedView: message.suggested_view ?? null,
    reasoning: null,
    error: false,
    readError,
  };
}

// A read error as the core words it: the reason in the user's words, then the store's own detail
// in brackets. The detail is shown apart, smaller; a text without one is all reason.
export function damageParts(text: string): { reason: string; detail: string | null } {
  const open = text.indexOf(" (");
  if (open < 0 || !text.endsWith(")")) return { reason: text, detail: null };
  return { reason: text.slice(0, open), detail: text.slice(open + 2, -1) };
}

export function isReadable(session: OperatorChatSession): boolean {
  return session.read_error === undefined || session.read_error === null;
}

// The conversation the chat view opens when it comes back: the one open before, or else the newest
// readable one. One marked unreadable is opened only when the user asks for it, even when it was
// the one open before; but one left holding the user's unsent text (a send it refused) is opened as
// the user left it (`asked`), so the text stays in sight.
export function conversationToReopen(
  list: readonly OperatorChatSession[], remembered: string | null, holdsDraft: (id: string) => boolean,
): { id: string; asked: boolean } | null {
  const before = remembered === null ? undefined : list.find((entry) => entry.id === remembered);
  if (before !== undefined && holdsDraft(before.id)) return { id: before.id, asked: true };
  const target = before !== undefined && isReadable(before) ? before : list.find(isReadable);
  return target === undefined ? null : { id: target.id, asked: false };
}

export function displayList(conversation: OperatorChatConversation): DisplayMessage[] {
  const shown = conversation.messages.map((message, index) => toDisplay(message, index));
  const session = conversation.session;
  if (session.status === "failed" && session.last_error !== null && session.last_error !== undefined) {
    shown.push({
      id: `failure:${session.id}`,
      role: "assistant",
      content: session.last_error,
      routeLabel: routeLabelOf(session.provider),
      tools: null,
      suggestedView: null,
      reasoning: null,
      error: true,
      readError: null,
    });
  }
  return shown;
}

// Puts a conversation at the front of the list, replacing its old entry.
export function toFront(list: readonly OperatorChatSession[], session: OperatorChatSession): OperatorChatSession[] {
  return [session, ...list.filter((entry) => entry.id !== session.id)];
}

function patchSession(
  list: readonly OperatorChatSession[], id: string, patch: Partial<OperatorChatSession>,
): OperatorChatSession[] {
  return list.map((entry) => (entry.id === id ? { ...entry, ...patch } : entry));
}

export interface EventContext {
  // The open conversation when the message was sent (none for a new conversation). While the
  // user has moved to another conversation, the turn changes only its list entry.
  origin: string | null;
  // Route label of the failure message: the current option's.
  failureRouteLabel: string;
}

function inView(thread: ChatThread, sessionId: string, context: EventContext): boolean {
  return thread.openId === context.origin || thread.openId === sessionId;
}

function updateStream(
  thread: ChatThread, turnId: string, change: (message: DisplayMessage) => DisplayMessage,
): ChatThread {
  const id = STREAM_PREFIX + turnId;
  const index = thread.messages.findIndex((message) => message.id === id);
  if (index < 0) return thread;
  const messages = thread.messages.slice();
  messages[index] = change(messages[index]);
  return { ...thread, messages };
}

function withTrace(message: DisplayMessage, tool: string, trace: ChatToolTrace): DisplayMessage {
  const kept = (message.tools ?? []).filter((entry) => entry.tool !== tool);
  return { ...message, tools: [...kept, trace] };
}

export function applyChatEvent(thread: ChatThread, event: ChatEvent, context: EventContext, language: Language): ChatThread {
  switch (event.event) {
    case "session_created": {
      const conversations = toFront(thread.conversations, event.session);
      const openId = thread.openId === context.origin ? event.session.id : thread.openId;
      return { ...thread, openId, conversations };
    }
    case "turn_started": {
      const conversations = patchSession(thread.conversations, event.session_id, { status: "running" });
      const id = STREAM_PREFIX + event.turn_id;
      if (!inView(thread, event.session_id, context) || thread.messages.some((message) => message.id === id)) {
        return { ...thread, conversations };
      }
      const started: DisplayMessage = {
        id, role: "assistant", content: "", routeLabel: event.route_label, tools: null,
        suggestedView: null, reasoning: null, error: false, readError: null,
      };
      return { ...thread, conversations, messages: [...thread.messages, started] };
    }
    case "assistant_delta":
      return updateStream(thread, event.turn_id, (message) => ({ ...message, content: message.content + event.delta }));
    case "reasoning_delta":
      return updateStream(thread, event.turn_id, (message) => ({
        ...message, reasoning: ((message.reasoning ?? "") + event.delta).slice(-REASONING_KEPT),
      }));
    case "tool_started":
      return updateStream(thread, event.turn_id, (message) => withTrace(message, event.tool, {
        tool: event.tool, label: event.label, summary: tx(language, "확인하는 중…", "Inspecting…"), success: true,
      }));
    case "tool_completed":
      return updateStream(thread, event.turn_id, (message) => withTrace(message, event.trace.tool, event.trace));
    case "message_completed": {
      const id = STREAM_PREFIX + event.turn_id;
      const stored = toDisplay(event.message);
      const index = thread.messages.findIndex((message) => message.id === id);
      if (index >= 0) {
        const messages = thread.messages.slice();
        messages[index] = stored;
        return { ...thread, messages };
      }
      if (!inView(thread, event.session_id, context)) return thread;
      return { ...thread, messages: [...thread.messages, stored] };
    }
    case "turn_completed":
      return { ...thread, conversations: toFront(thread.conversations, event.session) };
    case "failed": {
      const conversations = patchSession(thread.conversations, event.session_id, { status: "failed", last_error: event.message });
      if (!inView(thread, event.session_id, context)) return { ...thread, conversations };
      const messages = thread.messages.filter((message) => !message.id.startsWith(STREAM_PREFIX));
      messages.push({
        id: `failure:${event.session_id}`, role: "assistant", content: event.message,
        routeLabel: context.failureRouteLabel, tools: null, suggestedView: null, reasoning: null, error: true,
        readError: null,
      });
      return { ...thread, conversations, messages };
    }
    default:
      return thread;
  }
}

// Events of one animation frame, applied in the order they arrived.
export function applyChatEvents(
  thread: ChatThread, events: readonly ChatEvent[], context: EventContext, language: Language,
): ChatThread {
  let next = thread;
  for (const event of events) {
    if (typeof event !== "object" || event === null) continue;
    next = applyChatEvent(next, event, context, language);
  }
  return next;
}

export function hasStream(messages: readonly DisplayMessage[]): boolean {
  return messages.some((message) => message.id.startsWith(STREAM_PREFIX));
}

// Model and effort choice.

export interface Choice {
  model: string | null;
  effort: string | null;
}

export function effectiveModel(options: readonly ChatModelOption[], selected: string | null): ChatModelOption | null {
  return options.find((option) => option.id === selected)
    ?? options.find((option) => option.is_default)
    ?? options[0]
    ?? null;
}

export function firstEffort(option: ChatModelOption): string | null {
  return option.default_effort ?? option.supported_efforts[0] ?? null;
}

export function choiceValid(options: readonly ChatModelOption[], modelsReady: boolean, choice: Choice): boolean {
  if (!modelsReady) return false;
  const chosen = options.find((option) => option.id === choice.model);
  if (chosen === undefined) return false;
  if (chosen.supported_efforts.length === 0) return choice.effort === null;
  return choice.effort !== null && chosen.supported_efforts.includes(choice.effort);
}

export interface Repair extends Choice {
  notice: string | null;
}

// The choice that the loaded options allow, or null when the selected one stands as it is.
export function repairChoice(options: readonly ChatModelOption[], choice: Choice, language: Language): Repair | null {
  const effective = effectiveModel(options, choice.model);
  if (effective === null) return null;
  const missing = choice.model !== null && !options.some((option) => option.id === choice.model);
  const model = missing || choice.model === null ? effective.id : choice.model;
  const option = options.find((entry) => entry.id === model) ?? effective;
  const unsupported = choice.effort !== null && !option.supported_efforts.includes(choice.effort);
  const effort = unsupported || choice.effort === null ? firstEffort(option) : choice.effort;
  if (model === choice.model && effort === choice.effort) return null;
  let notice: string | null = null;
  if (missing) {
    notice = fill(tx(language,
      "이전에 사용하던 {old} 모델은 더 이상 선택할 수 없어 {name}(으)로 바꿨습니다.",
      "{old} is no longer available. This conversation now uses {name}."), { old: choice.model ?? "", name: option.display_name });
  } else if (unsupported) {
    notice = fill(tx(language,
      "이전에 사용하던 {old} effort를 지원하지 않아 {next}(으)로 바꿨습니다.",
      "{old} effort is not supported. This conversation now uses {next}."),
    { old: choice.effort ?? "", next: effort ?? tx(language, "기본값", "the provider default") });
  }
  return { model, effort, notice };
}

export function choiceText(options: readonly ChatModelOption[], choice: Choice, language: Language): string {
  const name = options.find((option) => option.id === choice.model)?.display_name
    ?? choice.model
    ?? tx(language, "공급자 기본 모델", "the provider default");
  return choice.effort === null ? name : `${name} · ${choice.effort}`;
}

// What the composer allows at this moment.
export interface LockInput {
  sending: boolean;
  running: boolean;
  saving: boolean;
  loadingModels: boolean;
  modelsForOther: boolean;
  available: boolean;
  valid: boolean;
  text: string;
}

export interface LockState {
  locked: boolean;
  composerDisabled: boolean;
  sendDisabled: boolean;
  selectorsDisabled: boolean;
  suggestionsDisabled: boolean;
}

export function lockState(input: LockInput): LockState {
  const locked = input.sending || input.running;
  return {
    locked,
    composerDisabled: locked,
    sendDisabled: input.text.trim() === "" || locked || input.saving || !input.valid || !input.available,
    selectorsDisabled: locked || input.saving || input.loadingModels || input.modelsForOther,
    suggestionsDisabled: input.sending || input.saving || !input.valid,
  };
}

// Text rules.

const OVERNIGHT_WORDS = ["오늘 밤", "밤에", "overnight", "자는 동안", "수면", "구독량", "사용량", "roi", "tonight", "while i sleep"];

export function asksAboutTheNight(text: string): boolean {
  const lower = text.toLowerCase();
  return OVERNIGHT_WORDS.some((word) => lower.includes(word));
}

export function sleepHoursFor(text: string, overnightOn: boolean, hours: number): number | null {
  return overnightOn || asksAboutTheNight(text) ? hours : null;
}

export function shortRelativeTime(value: string, language: Language, now = Date.now()): string {
  const then = Date.parse(value);
  if (Number.isNaN(then)) return tx(language, "시간 미상", "unknown");
  const seconds = Math.max(0, Math.round((now - then) / 1000));
  if (seconds < 45) return tx(language, "방금", "now");
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return fill(tx(language, "{n}분 전", "{n}m ago"), { n: minutes });
  const hours = Math.round(minutes / 60);
  if (hours < 24) return fill(tx(language, "{n}시간 전", "{n}h ago"), { n: hours });
  return fill(tx(language, "{n}일 전", "{n}d ago"), { n: Math.round(hours / 24) });
}

// Lets only the newest of overlapping requests write its result.
export function requestGate() {
  let current = 0;
  return {
    begin(): number {
      current += 1;
      return current;
    },
    isCurrent(token: number): boolean {
      return token === current;
    },
  };
}
