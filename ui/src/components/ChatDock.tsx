import { memo, useEffect, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { Check, ChevronDown, CornerDownLeft, MoonStar, SendHorizontal } from "lucide-react";
import type { ChatModelOption, ChatProvider, ChatProviderOption } from "../types/records";
import { chatRouteLabel, damageParts, lockState, type Choice } from "../lib/chat";
import { chatDrafts } from "../lib/chatDrafts";
import { tx, type Language } from "../lib/i18n";
import { OperatorMark } from "./OperatorMark";

export type NoticeKind = "info" | "success" | "saving" | "error";
export interface ConfigNotice {
  kind: NoticeKind;
  text: string;
}

// A send the core refused before storing it: why, and the conversation it was for (its text is
// back in that conversation's draft); `key` tells one refusal from the next.
export interface SendRefusal {
  key: number;
  reason: string;
  conversation: string | null;
}

const OVERNIGHT_HOURS = [6, 7, 8] as const;

// A note's reason as the core words it; the store's own detail, where it gives one, on a line below.
function Reason({ title, text }: { title: string; text: string }) {
  const { reason, detail } = damageParts(text);
  return (
    <p>
      <strong>{title}</strong> <span>{reason}</span>
      {detail !== null ? <span className="chat-unreadable-reason">{detail}</span> : null}
    </p>
  );
}

interface ChatDockProps {
  language: Language;
  // Whose draft the composer shows and keeps (see chatDrafts).
  draftKey: string;
  composerRef: RefObject<HTMLTextAreaElement | null>;
  providers: ChatProviderOption[];
  provider: ChatProvider;
  option: ChatProviderOption;
  checking: boolean;
  models: ChatModelOption[];
  modelsReady: boolean;
  modelsForOther: boolean;
  loadingModels: boolean;
  choice: Choice;
  effortChoices: string[];
  valid: boolean;
  sending: boolean;
  running: boolean;
  saving: boolean;
  conversationOpen: boolean;
  notice: ConfigNotice | null;
  storeError: string | null;
  unreadable: string | null;
  refusal: SendRefusal | null;
  overnight: boolean;
  hours: number;
  onSend: (text: string) => boolean;
  onCheckProviders: () => void;
  onCheckModels: () => void;
  onChooseProvider: (provider: ChatProvider) => void;
  onPickModel: (id: string) => void;
  onPickEffort: (effort: string) => void;
  onToggleOvernight: () => void;
  onPickHours: (hours: number) => void;
}

// Notices, the composer and the route/model/effort controls. The typed text lives here, so
// typing renders the dock alone and never the conversation above it; every change is also kept as
// the conversation's draft, so it outlives the dock.
export const ChatDock = memo(function ChatDock(props: ChatDockProps) {
  const { language, option, notice, draftKey } = props;
  const [draft, setDraft] = useState(() => ({ key: draftKey, text: chatDrafts.read(draftKey) }));
  // Another conversation opened: its own draft comes in before anything is typed into it.
  if (draft.key !== draftKey) setDraft({ key: draftKey, text: chatDrafts.read(draftKey) });
  const text = draft.key === draftKey ? draft.text : chatDrafts.read(draftKey);
  const setText = (value: string) => {
    chatDrafts.write(draftKey, value);
    setDraft({ key: draftKey, text: value });
  };
  const [menuOpen, setMenuOpen] = useState(false);
  const pickerRef = useRef<HTMLDivElement | null>(null);
  const pickerButtonRef = useRef<HTMLButtonElement | null>(null);

  // The route menu closes on Escape (handing the focus back to its button) and on a press anywhere
  // outside it, as menus do.
  useEffect(() => {
    if (!menuOpen) return;
    const onPointerDown = (event: PointerEvent) => {
      if (!(event.target instanceof Node) || !pickerRef.current?.contains(event.target)) setMenuOpen(false);
    };
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape") return;
      setMenuOpen(false);
      pickerButtonRef.current?.focus();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [menuOpen]);
  // The refused text has gone back into the conversation's draft unless the user had started
  // another (the view puts it there, shown or not); the composer shows what the draft now holds.
  const refusalKey = props.refusal?.key ?? null;
  useEffect(() => {
    if (refusalKey === null) return;
    setDraft({ key: draftKey, text: chatDrafts.read(draftKey) });
  }, [refusalKey, draftKey]);
  const lock = lockState({
    sending: props.sending, running: props.running, saving: props.saving, loadingModels: props.loadingModels,
    modelsForOther: props.modelsForOther, available: option.available, valid: props.valid, text,
  });

  const send = () => {
    if (props.onSend(text)) setText("");
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    if (!lock.sendDisabled) send();
  };

  const showConfig = lock.locked || notice !== null;
  const configTitle = lock.locked
    ? tx(language, "모델 설정 잠김", "Model settings locked")
    : notice?.kind === "saving"
      ? tx(language, "설정 저장 중", "Saving settings")
      : notice?.kind === "error"
        ? tx(language, "모델 설정을 바꾸지 못했습니다", "Model settings were not changed")
        : tx(language, "모델 설정", "Model settings");
  const configText = lock.locked
    ? tx(language, "답변을 생성하는 동안에는 바꿀 수 없습니다. 완료된 뒤 다시 시도해 주세요.", "You can change the model after the current response finishes.")
    : notice?.text ?? "";
  const lines = Math.min(6, Math.max(1, text.split("\n").length));
  const modelList = props.modelsForOther ? [] : props.models;

  return (
    <div className="chat-dock">
      {showConfig ? (
        <div
          id="chat-config-status"
          className={`chat-config-status chat-config-status--${lock.locked ? "locked" : notice?.kind ?? "info"}`}
          role={!lock.locked && notice?.kind === "error" ? "alert" : "status"}
        >
          <OperatorMark size={18} active={props.saving || lock.locked} />
          <p><strong>{configTitle}</strong> <span>{configText}</span></p>
        </div>
      ) : null}
      {props.refusal !== null ? (
        <div className="chat-provider-needed chat-send-refused" role="alert">
          <Reason title={tx(language, "메시지를 보내지 않았습니다", "Message not sent")} text={props.refusal.reason} />
        </div>
      ) : null}
      {props.unreadable !== null ? (
        <div className="chat-provider-needed chat-conversation-unreadable" role="note">
          <Reason title={tx(language, "이 대화를 읽을 수 없습니다", "This conversation could not be read")} text={props.unreadable} />
        </div>
      ) : null}
      {props.storeError !== null ? (
        <div className="chat-provider-needed">
          <p><strong>{tx(language, "대화 저장소를 사용할 수 없습니다", "Conversation storage unavailable")}</strong> <span>{props.storeError}</span></p>
        </div>
      ) : null}
      {!option.available ? (
        <div className="chat-provider-needed">
          {props.checking ? (
            <>
              <p>
                <strong>{tx(language, "구독 상태를 확인하고 있습니다", "Checking subscription status")}</strong>{" "}
                <span>{tx(language, "설치된 공급자의 로그인 상태와 모델을 불러오는 중입니다.", "Loading the installed provider login and model availability.")}</span>
              </p>
              <button type="button" className="ghost-button" disabled>{tx(language, "확인 중", "Checking")}</button>
            </>
          ) : (
            <>
              <p>
                <strong>{tx(language, "구독 연결이 필요합니다", "Subscription connection needed")}</strong>{" "}
                <span>{option.message}</span>
              </p>
              <button type="button" className="ghost-button" onClick={props.onCheckProviders}>{tx(language, "다시 확인", "Check again")}</button>
            </>
          )}
        </div>
      ) : !props.modelsReady ? (
        <div className="chat-provider-needed chat-model-needed">
          {props.loadingModels ? (
            <p>
              <strong>{tx(language, "사용 가능한 모델을 확인하고 있습니다", "Checking available models")}</strong>{" "}
              <span>{tx(language, "현재 구독에서 선택할 수 있는 모델과 effort를 불러오는 중입니다.", "Loading models and effort levels available to this subscription.")}</span>
            </p>
          ) : (
            <>
              <p>
                <strong>{tx(language, "모델 목록을 확인하지 못했습니다", "Model availability could not be verified")}</strong>{" "}
                <span>{tx(language, "연결 상태를 확인한 뒤 다시 시도해 주세요.", "Check the provider connection, then try again.")}</span>
              </p>
              <button type="button" className="ghost-button" onClick={props.onCheckModels}>{tx(language, "다시 확인", "Check again")}</button>
            </>
          )}
        </div>
      ) : null}

      <div className="chat-composer">
        <textarea
          ref={props.composerRef}
          rows={lines}
          value={text}
          disabled={lock.composerDisabled}
          aria-label={tx(language, "Tamsel에게 메시지 보내기", "Message Tamsel")}
          placeholder={tx(language, "Tamsel에게 무엇이든 물어보세요…", "Ask Tamsel anything…")}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKeyDown}
        />
        <button type="button" className="chat-send" aria-label={tx(language, "메시지 보내기", "Send message")} disabled={lock.sendDisabled} onClick={send}>
          {props.sending ? <OperatorMark size={20} active /> : <SendHorizontal size={17} aria-hidden="true" />}
        </button>
      </div>

      <div className="composer-controls">
        <div className="provider-picker" ref={pickerRef}>
          <button
            ref={pickerButtonRef}
            type="button"
            className="provider-picker-button"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            disabled={props.conversationOpen}
            onClick={() => setMenuOpen((open) => !open)}
          >
            <OperatorMark size={18} />
            <span className="provider-picker-label">{chatRouteLabel(props.provider, language)}</span>
            <span className="provider-picker-mode">{option.tool_mode}</span>
            <ChevronDown size={13} aria-hidden="true" />
          </button>
          {menuOpen && !props.conversationOpen ? (
            <div className="provider-menu" role="menu">
              {props.providers.map((entry) => (
                <button
                  key={entry.provider}
                  type="button"
                  role="menuitemradio"
                  aria-checked={entry.provider === props.provider}
                  className={entry.provider === props.provider ? "is-selected" : undefined}
                  disabled={!entry.available}
                  onClick={() => { props.onChooseProvider(entry.provider); setMenuOpen(false); }}
                >
                  <span className="provider-menu-text">
                    <strong>{chatRouteLabel(entry.provider, language)}</strong>
                    <span>{entry.message}</span>
                  </span>
                  {entry.provider === props.provider ? <Check size={14} aria-hidden="true" /> : null}
                </button>
              ))}
            </div>
          ) : null}
        </div>
        <label className="chat-select">
          <span>MODEL</span>
          <select
            value={props.choice.model ?? ""}
            disabled={lock.selectorsDisabled || modelList.length === 0}
            title={lock.locked ? tx(language, "답변이 끝난 뒤 모델을 변경할 수 있습니다.", "Change the model after this response finishes.") : undefined}
            onChange={(event) => props.onPickModel(event.target.value)}
          >
            {props.choice.model !== null && !modelList.some((model) => model.id === props.choice.model) ? (
              <option value={props.choice.model} disabled>{props.choice.model}</option>
            ) : null}
            {props.choice.model === null ? <option value="" disabled>—</option> : null}
            {modelList.map((model) => <option key={model.id} value={model.id}>{model.display_name}</option>)}
          </select>
          <ChevronDown size={12} aria-hidden="true" className="chat-select-chevron" />
        </label>
        <label className="chat-select">
          <span>EFFORT</span>
          <select
            value={props.choice.effort ?? ""}
            disabled={lock.selectorsDisabled || props.effortChoices.length === 0}
            title={lock.locked ? tx(language, "답변이 끝난 뒤 effort를 변경할 수 있습니다.", "Change reasoning effort after this response finishes.") : undefined}
            onChange={(event) => props.onPickEffort(event.target.value)}
          >
            {props.choice.effort === null || !props.effortChoices.includes(props.choice.effort)
              ? <option value={props.choice.effort ?? ""} disabled>{props.choice.effort ?? "—"}</option>
              : null}
            {props.effortChoices.map((effort) => <option key={effort} value={effort}>{effort}</option>)}
          </select>
          <ChevronDown size={12} aria-hidden="true" className="chat-select-chevron" />
        </label>
        <div className="chat-sleep-control">
          <button
            type="button"
            className={`chat-sleep-toggle${props.overnight ? " is-selected" : ""}`}
            aria-pressed={props.overnight}
            onClick={props.onToggleOvernight}
          >
            <MoonStar size={13} aria-hidden="true" />
            {tx(language, "야간", "Overnight")}
          </button>
          {props.overnight ? OVERNIGHT_HOURS.map((hours) => (
            <button
              key={hours}
              type="button"
              className={`chat-sleep-hours${props.hours === hours ? " is-selected" : ""}`}
              aria-pressed={props.hours === hours}
              onClick={() => props.onPickHours(hours)}
            >
              {hours}h
            </button>
          )) : null}
        </div>
        <span className="chat-send-hint"><CornerDownLeft size={12} aria-hidden="true" />{tx(language, "보내기", "Send")}</span>
      </div>
      <p className="chat-footnote">
        {tx(language,
          "이 대화와 공급자 thread ID는 로컬에 저장됩니다. 원본 공급자 데이터는 수정하지 않습니다.",
          "This conversation and provider thread ID are stored locally. Provider source data is not modified.")}
      </p>
    </div>
  );
});
