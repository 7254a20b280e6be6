import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { Lock } from "lucide-react";
import type {
  ChatEvent, ChatModelOption, ChatProvider, ChatProviderOption, ChatTurnRequest, WorkspaceOverview,
} from "../types/records";
import {
  hasBridge, loadChatModels, loadChatProviders, loadOperatorChatSession, loadOperatorChatSessions, sendChatMessage,
  updateOperatorChatConfiguration,
} from "../commands";
import { previewAssistantReply } from "../preview";
import {
  EMPTY_THREAD, UNVERIFIED_PROVIDERS, applyChatEvents, asksAboutTheNight, choiceText, choiceValid, conversationToReopen,
  currentOption, displayList, effectiveModel, firstEffort, hasStream, repairChoice, requestGate, sleepHoursFor, toDisplay, toFront,
  type ChatThread, type Choice, type DisplayMessage,
} from "../lib/chat";
import { chatDrafts, draftKey } from "../lib/chatDrafts";
import { errorText } from "../lib/errors";
import { fill, tx, type Language } from "../lib/i18n";
import { readActiveChat, writeActiveChat, type UiPreferences } from "../lib/preferences";
import type { ViewId } from "./Sidebar";
import { ChatDock, type ConfigNotice, type SendRefusal } from "./ChatDock";
import { ChatHistory } from "./ChatHistory";
import { ChatMessages } from "./ChatMessages";
import { WatchStrip } from "./WatchStrip";

const POLL_RUNNING_MS = 1_500;
const PREVIEW_REPLY_MS = 650;

interface ModelList {
  provider: ChatProvider | null;
  options: ChatModelOption[];
}

function randomId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

function defaultChoice(preferences: UiPreferences, provider: ChatProvider): Choice {
  return {
    model: preferences.default_chat_models[provider] ?? null,
    effort: preferences.default_chat_efforts[provider] ?? null,
  };
}

function failureMessage(text: string, routeLabel: string): DisplayMessage {
  return {
    id: `error:${randomId()}`, role: "assistant", content: text, routeLabel, tools: null,
    suggestedView: null, reasoning: null, error: true, readError: null,
  };
}

interface ChatViewProps {
  language: Language;
  overview: WorkspaceOverview;
  onSelectView: (view: ViewId) => void;
  preferences: UiPreferences;
  onChangePreferences: (next: UiPreferences) => void;
}

export function ChatView({ language, overview, onSelectView, preferences, onChangePreferences }: ChatViewProps) {
  const [providers, setProviders] = useState<ChatProviderOption[]>(() => [...UNVERIFIED_PROVIDERS]);
  const [checking, setChecking] = useState(false);
  const [provider, setProvider] = useState<ChatProvider>(preferences.default_chat_provider);
  const [models, setModels] = useState<ModelList>({ provider: null, options: [] });
  const [loadingModels, setLoadingModels] = useState(false);
  const [modelReload, setModelReload] = useState(0);
  const [choice, setChoice] = useState<Choice>(() => defaultChoice(preferences, preferences.default_chat_provider));
  const [thread, setThread] = useState<ChatThread>(EMPTY_THREAD);
  const [sending, setSending] = useState(false);
  const [opening, setOpening] = useState(false);
  // The store itself could not be opened: every conversation is out of reach.
  const [storeError, setStoreError] = useState<string | null>(null);
  // One conversation could not be read; the mark belongs to it alone.
  const [unreadable, setUnreadable] = useState<{ id: string; text: string } | null>(null);
  // A send the core refused before it stored anything: its text goes back into the draft.
  const [refusal, setRefusal] = useState<SendRefusal | null>(null);
  const refusals = useRef(0);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<ConfigNotice | null>(null);
  const [overnight, setOvernight] = useState(false);
  const [hours, setHours] = useState(preferences.default_overnight_hours);
  const composerRef = useRef<HTMLTextAreaElement | null>(null);
  const modelGate = useRef(requestGate());
  const failedRepairs = useRef(new Set<string>());
  const mounted = useRef(true);
  const focusAfterSend = useRef(false);

  // The thread changes from events, command results and timers; it is read and written
  // through this ref so that each change builds on the latest one.
  const threadRef = useRef(thread);
  const commit = useCallback((next: ChatThread) => {
    threadRef.current = next;
    setThread(next);
  }, []);

  const option = currentOption(providers, provider);
  const modelsReady = models.provider === provider && models.options.length > 0;
  const effective = effectiveModel(models.options, choice.model);
  const valid = choiceValid(models.options, modelsReady, choice);
  const openRecord = thread.conversations.find((entry) => entry.id === thread.openId) ?? null;
  const running = openRecord?.status === "running";
  const locked = sending || running;

  // Callbacks read the newest state here rather than closing over one render's values.
  const live = useRef({ language, preferences, provider, choice, option, models, valid, sending, saving, locked, overnight, hours });
  live.current = { language, preferences, provider, choice, option, models, valid, sending, saving, locked, overnight, hours };

  useEffect(() => {
    mounted.current = true;
    return () => { mounted.current = false; };
  }, []);

  const loadProviders = useCallback(() => {
    setChecking(true);
    loadChatProviders()
      .then((list) => { if (mounted.current) setProviders(list); })
      .catch(() => { if (mounted.current) setProviders([...UNVERIFIED_PROVIDERS]); })
      .finally(() => { if (mounted.current) setChecking(false); });
  }, []);

  // `asked`: the user picked it. A conversation opened on its own that cannot be read stays closed;
  // one the user picked is shown as what it is, empty and marked, never over another's messages.
  const openConversation = useCallback((id: string, asked = true) => {
    setOpening(true);
    loadOperatorChatSession(id)
      .then((conversation) => {
        if (!mounted.current) return;
        const session = conversation.session;
        writeActiveChat(session.id);
        const current = threadRef.current;
        commit({
          ...current,
          openId: session.id,
          messages: displayList(conversation),
          conversations: current.conversations.map((entry) => (entry.id === session.id ? session : entry)),
        });
        setProvider(session.provider);
        setChoice({ model: session.model, effort: session.effort });
        setNotice(null);
        setRefusal(null);
        setUnreadable(null);
      })
      .catch((failure: unknown) => {
        if (!mounted.current || !asked) return;
        const text = typeof failure === "string" && failure !== ""
          ? failure
          : tx(live.current.language, "저장된 대화를 읽지 못했습니다.", "Stored conversations could not be loaded.");
        // Remembered as open, so the view comes back to it, and to any text left in its composer.
        writeActiveChat(id);
        commit({ ...threadRef.current, openId: id, messages: [] });
        setNotice(null);
        setRefusal(null);
        setUnreadable({ id, text });
      })
      .finally(() => { if (mounted.current) setOpening(false); });
  }, [commit]);

  // Creation, and again on a language change: providers, then the stored conversations.
  useEffect(() => {
    loadProviders();
    if (!hasBridge()) return;
    let current = true;
    loadOperatorChatSessions()
      .then((list) => {
        if (!current || !mounted.current) return;
        setStoreError(null);
        commit({ ...threadRef.current, conversations: list });
        const target = conversationToReopen(list, readActiveChat(), (id) => chatDrafts.read(draftKey(id)) !== "");
        if (target !== null) openConversation(target.id, target.asked);
      })
      .catch((failure: unknown) => {
        if (!current || !mounted.current) return;
        setStoreError(typeof failure === "string" && failure !== ""
          ? failure
          : tx(language, "대화 저장소를 열지 못했습니다.", "The conversation store could not be opened."));
      });
    return () => { current = false; };
  }, [language, loadProviders, openConversation, commit]);

  // The model list of the selected route; a load overtaken by another change is dropped.
  useEffect(() => {
    const token = modelGate.current.begin();
    setModels({ provider: null, options: [] });
    if (!option.available) {
      setLoadingModels(false);
      return;
    }
    setLoadingModels(true);
    loadChatModels(provider)
      .then((list) => { if (modelGate.current.isCurrent(token)) setModels({ provider, options: list }); })
      .catch(() => { /* nothing counts as loaded */ })
      .finally(() => { if (modelGate.current.isCurrent(token)) setLoadingModels(false); });
  }, [provider, option.available, modelReload]);

  const saveDefaults = useCallback((route: ChatProvider, model: string | null, effort: string | null) => {
    const current = live.current.preferences;
    onChangePreferences({
      ...current,
      default_chat_provider: route,
      default_chat_models: model === null ? current.default_chat_models : { ...current.default_chat_models, [route]: model },
      default_chat_efforts: effort === null ? current.default_chat_efforts : { ...current.default_chat_efforts, [route]: effort },
    });
  }, [onChangePreferences]);

  const changeChoice = useCallback((model: string | null, effort: string | null, text: string | null, repairKey: string | null = null) => {
    const state = live.current;
    if (state.saving || state.locked) return;
    const previous = state.choice;
    const lang = state.language;
    const options = state.models.options;
    setChoice({ model, effort });
    const sessionId = threadRef.current.openId;
    if (sessionId === null || !hasBridge()) {
      saveDefaults(state.provider, model, effort);
      setNotice(text !== null
        ? { kind: "info", text }
        : { kind: "success", text: fill(tx(lang, "새 대화의 기본값을 {choice}(으)로 저장했습니다.", "New conversations will use {choice}."), { choice: choiceText(options, { model, effort }, lang) }) });
      return;
    }
    live.current = { ...state, saving: true };
    setSaving(true);
    setNotice({ kind: "saving", text: tx(lang, "현재 대화의 모델 설정을 저장하는 중입니다.", "Saving this conversation's model settings.") });
    updateOperatorChatConfiguration(sessionId, model, effort)
      .then((session) => {
        const current = threadRef.current;
        commit({ ...current, conversations: toFront(current.conversations, session) });
        saveDefaults(session.provider, session.model, session.effort);
        if (current.openId !== session.id || !mounted.current) return;
        const saved = { model: session.model, effort: session.effort };
        setChoice(saved);
        setNotice(text !== null
          ? { kind: "info", text }
          : { kind: "success", text: fill(tx(lang, "다음 메시지부터 {choice}을 사용합니다.", "The next message will use {choice}."), { choice: choiceText(options, saved, lang) }) });
      })
      .catch((failure: unknown) => {
        if (threadRef.current.openId !== sessionId || !mounted.current) return;
        // A repair that failed is not asked for again until the choice or conversation changes.
        if (repairKey !== null) failedRepairs.current.add(repairKey);
        setChoice(previous);
        const message = errorText(failure, "");
        setNotice({ kind: "error", text: message !== "" ? message : tx(lang, "대화 모델 설정을 저장하지 못했습니다.", "The conversation model settings could not be saved.") });
      })
      .finally(() => {
        live.current = { ...live.current, saving: false };
        if (mounted.current) setSaving(false);
      });
  }, [commit, saveDefaults]);

  // Automatic repair once the options of the selected route are known.
  useEffect(() => {
    if (models.provider !== provider || effective === null || saving || locked) return;
    const repair = repairChoice(models.options, choice, language);
    if (repair === null) return;
    const key = [thread.openId, choice.model, choice.effort, repair.model, repair.effort].join("\u0000");
    if (failedRepairs.current.has(key)) return;
    changeChoice(repair.model, repair.effort, repair.notice, key);
  }, [models, provider, effective, saving, locked, choice, language, thread.openId, changeChoice]);

  // A conversation that is answering in the core without this view sending: follow it.
  const openId = thread.openId;
  useEffect(() => {
    if (!hasBridge() || openId === null || !running || sending) return undefined;
    const timer = window.setInterval(() => {
      loadOperatorChatSession(openId).then((conversation) => {
        if (!mounted.current) return;
        const current = threadRef.current;
        const next: ChatThread = { ...current, conversations: toFront(current.conversations, conversation.session) };
        if (conversation.session.status !== "running" && current.openId === conversation.session.id) {
          next.messages = displayList(conversation);
        }
        commit(next);
      }, () => { /* the next poll tries again */ });
    }, POLL_RUNNING_MS);
    return () => window.clearInterval(timer);
  }, [openId, running, sending, commit]);

  useEffect(() => {
    if (sending || !focusAfterSend.current) return;
    focusAfterSend.current = false;
    composerRef.current?.focus();
  }, [sending]);

  const send = useCallback((raw: string): boolean => {
    const state = live.current;
    const text = raw.trim();
    if (text === "" || state.sending || state.saving || state.locked || !state.option.available || !state.valid) return false;
    const sleepHours = sleepHoursFor(text, state.overnight, state.hours);
    const origin = threadRef.current.openId;
    const lang = state.language;
    const routeLabel = state.option.route_label;
    const user: DisplayMessage = {
      id: `local:${randomId()}`, role: "user", content: text, routeLabel: null, tools: null,
      suggestedView: null, reasoning: null, error: false, readError: null,
    };
    commit({ ...threadRef.current, messages: [...threadRef.current.messages, user] });
    setRefusal(null);
    live.current = { ...state, sending: true, locked: true };
    setSending(true);
    const finish = () => {
      live.current = { ...live.current, sending: false };
      focusAfterSend.current = true;
      if (mounted.current) setSending(false);
    };

    if (!hasBridge()) {
      window.setTimeout(() => {
        const current = threadRef.current;
        const reply = previewAssistantReply(asksAboutTheNight(text), sleepHours, lang, current.messages.length + 1);
        commit({ ...current, messages: [...current.messages, toDisplay(reply)] });
        finish();
      }, PREVIEW_REPLY_MS);
      return true;
    }

    const request: ChatTurnRequest = {
      session_id: origin, provider: state.provider, content: text, model: state.choice.model,
      effort: state.choice.effort, sleep_hours: sleepHours, language: lang,
    };
    // Events are applied once per frame, in arrival order: thousands of small deltas cost
    // one render each frame, not one each.
    const pending: ChatEvent[] = [];
    let frame = 0;
    let created: string | null = null;
    let heard = false;
    const context = { origin, failureRouteLabel: routeLabel };
    const flush = () => {
      if (frame !== 0) window.cancelAnimationFrame(frame);
      frame = 0;
      if (pending.length === 0) return;
      const batch = pending.splice(0, pending.length);
      const before = threadRef.current;
      const next = applyChatEvents(before, batch, context, lang);
      if (next.openId !== before.openId && next.openId !== null) writeActiveChat(next.openId);
      commit(next);
    };
    // Rendered within the frame itself, so the batch is painted in this frame, not the next.
    const flushInFrame = () => {
      frame = 0;
      flushSync(flush);
    };
    const onEvent = (event: ChatEvent) => {
      heard = true;
      if (event?.event === "session_created" && typeof event.session?.id === "string") created = event.session.id;
      pending.push(event);
      if (frame === 0) frame = window.requestAnimationFrame(flushInFrame);
    };
    const shown = (current: ChatThread) =>
      current.openId === origin || (created !== null && current.openId === created);

    sendChatMessage(request, onEvent)
      .then((session) => {
        flush();
        const current = threadRef.current;
        if (shown(current) || current.openId === session.id) {
          writeActiveChat(session.id);
          commit({ ...current, openId: session.id, conversations: toFront(current.conversations, session) });
        } else {
          commit({ ...current, conversations: toFront(current.conversations, session) });
        }
      })
      .catch((failure: unknown) => {
        flush();
        const message = errorText(failure, "");
        const content = message !== "" ? message : tx(lang, "모델 경로에서 답변을 받지 못했습니다.", "The model route did not return an answer.");
        const current = threadRef.current;
        if (!heard) {
          // Refused before the core stored or started anything: nothing was sent. The text goes
          // back into its conversation's draft unless another was started there, whether or not
          // that conversation (or this view) is still shown.
          const key = draftKey(origin);
          if (chatDrafts.read(key) === "") chatDrafts.write(key, raw);
          commit({ ...current, messages: current.messages.filter((entry) => entry.id !== user.id) });
          refusals.current += 1;
          if (mounted.current) setRefusal({ key: refusals.current, reason: content, conversation: origin });
          return;
        }
        if (shown(current) && !current.messages.some((entry) => entry.error && entry.content === content)) {
          commit({ ...current, messages: [...current.messages, failureMessage(content, routeLabel)] });
        }
        loadOperatorChatSessions()
          .then((list) => { if (mounted.current) commit({ ...threadRef.current, conversations: list }); })
          .catch(() => { /* the list stays as it was */ });
      })
      .finally(finish);
    return true;
  }, [commit]);

  const newConversation = useCallback(() => {
    const state = live.current;
    if (state.sending || state.saving) return;
    commit({ ...threadRef.current, openId: null, messages: [] });
    writeActiveChat(null);
    setUnreadable(null);
    setRefusal(null);
    setProvider(state.preferences.default_chat_provider);
    setChoice(defaultChoice(state.preferences, state.preferences.default_chat_provider));
    setNotice(null);
    composerRef.current?.focus();
  }, [commit]);

  const chooseProvider = useCallback((route: ChatProvider) => {
    const current = live.current.preferences;
    setProvider(route);
    setChoice(defaultChoice(current, route));
    onChangePreferences({ ...current, default_chat_provider: route });
    setNotice(null);
  }, [onChangePreferences]);

  const pickModel = useCallback((id: string) => {
    const picked = live.current.models.options.find((entry) => entry.id === id);
    if (picked === undefined) return;
    changeChoice(picked.id, firstEffort(picked), null);
  }, [changeChoice]);

  const pickEffort = useCallback((effort: string) => {
    changeChoice(live.current.choice.model, effort, null);
  }, [changeChoice]);

  const openBoard = useCallback(() => onSelectView("board"), [onSelectView]);
  const openOvernight = useCallback(() => onSelectView("overnight"), [onSelectView]);
  const checkModels = useCallback(() => setModelReload((count) => count + 1), []);
  const toggleOvernight = useCallback(() => setOvernight((on) => !on), []);
  const suggest = useCallback((text: string) => { send(text); }, [send]);

  const waiting = (sending || running) && !hasStream(thread.messages);
  const effortChoices = useMemo(() => effective?.supported_efforts ?? [], [effective]);

  return (
    <main className="workspace chat-view">
      <ChatHistory
        language={language}
        conversations={thread.conversations}
        openId={thread.openId}
        newDisabled={sending || saving}
        openDisabled={saving || opening}
        onNew={newConversation}
        onOpen={openConversation}
      />
      <section className="chat-main">
        <header className="chat-topbar">
          <div className="chat-topbar-heading">
            <p className="caption">TAMSEL · SESSION OPERATOR</p>
            <h1>{openRecord?.title ?? tx(language, "세션 전체를 아는 대화", "A conversation across every session")}</h1>
          </div>
          <p className="chat-topbar-note">
            <Lock size={12} aria-hidden="true" />
            {tx(language, "읽기와 추천만 · 실행은 별도 승인", "Reads and recommends · execution needs approval")}
          </p>
        </header>
        <WatchStrip watch={overview.tamsel_watch} language={language} onOpenBoard={openBoard} />
        <ChatMessages
          language={language}
          messages={thread.messages}
          waiting={waiting}
          suggestionsDisabled={sending || saving || !valid}
          onSuggest={suggest}
          onHandoff={openOvernight}
        />
        <ChatDock
          language={language}
          draftKey={draftKey(thread.openId)}
          composerRef={composerRef}
          providers={providers}
          provider={provider}
          option={option}
          checking={checking}
          models={models.options}
          modelsReady={modelsReady}
          modelsForOther={models.provider !== null && models.provider !== provider}
          loadingModels={loadingModels}
          choice={choice}
          effortChoices={effortChoices}
          valid={valid}
          sending={sending}
          running={running}
          saving={saving}
          conversationOpen={thread.openId !== null}
          notice={notice}
          storeError={storeError}
          unreadable={unreadable !== null && unreadable.id === thread.openId ? unreadable.text : null}
          refusal={refusal !== null && refusal.conversation === thread.openId ? refusal : null}
          overnight={overnight}
          hours={hours}
          onSend={send}
          onCheckProviders={loadProviders}
          onCheckModels={checkModels}
          onChooseProvider={chooseProvider}
          onPickModel={pickModel}
          onPickEffort={pickEffort}
          onToggleOvernight={toggleOvernight}
          onPickHours={setHours}
        />
      </section>
    </main>
  );
}

