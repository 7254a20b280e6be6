import { memo, useLayoutEffect, useRef } from "react";
import { Brain, Check, TriangleAlert, Wrench } from "lucide-react";
import { damageParts, type DisplayMessage } from "../lib/chat";
import { tx, type Language } from "../lib/i18n";
import tamselPicture from "../assets/tamsel.png";
import { Markdown } from "./Markdown";
import { OperatorMark } from "./OperatorMark";

const SUGGESTIONS: readonly (readonly [string, string])[] = [
  ["오늘 밤 가장 ROI 높은 일 하나만 찾아줘", "Find the single highest-ROI task for tonight."],
  ["사람 판단이 필요한 프로젝트만 정리해줘", "Summarize only the projects that need my judgment."],
  ["이 프로젝트가 지금 어디까지 왔는지 알려줘", "Tell me where this project stands right now."],
];

// The mark of a stored message that could not be read whole, with the store's reason and, below
// it, the store's own detail.
function ReadMark({ message, language }: { message: DisplayMessage; language: Language }) {
  if (message.readError === null) return null;
  const whole = message.content === "";
  const { reason, detail } = damageParts(message.readError);
  return (
    <p className="chat-unreadable" role="note">
      <TriangleAlert size={13} aria-hidden="true" />
      <span>
        {whole
          ? tx(language, "저장된 이 메시지를 읽지 못했습니다.", "This stored message could not be read.")
          : tx(language, "저장된 이 메시지의 일부를 읽지 못했습니다.", "Part of this stored message could not be read.")}
        {detail !== null ? <>{" "}{reason}</> : null}
        <span className="chat-unreadable-reason">{detail ?? reason}</span>
      </span>
    </p>
  );
}

// One message. Memoised on the message object: while an answer streams, only its own row
// renders again, never the rest of a long conversation.
const MessageRow = memo(function MessageRow({ message, language, onHandoff }: {
  message: DisplayMessage;
  language: Language;
  onHandoff: () => void;
}) {
  if (message.role === "user") {
    return (
      <article className="chat-turn chat-turn--user">
        <p className="chat-turn-caption">YOU</p>
        <ReadMark message={message} language={language} />
        {message.content !== "" ? <Markdown content={message.content} /> : null}
      </article>
    );
  }
  return (
    <article className={`chat-turn chat-turn--operator${message.error ? " is-error" : ""}`}>
      <img className="chat-avatar" src={tamselPicture} alt="Tamsel" width={34} height={34} />
      <div className="chat-turn-body">
        <p className="chat-turn-caption">
          TAMSEL
          {message.routeLabel !== null ? <span className="chat-route">{message.routeLabel}</span> : null}
        </p>
        {message.reasoning !== null && message.reasoning !== "" ? (
          <p className="chat-reasoning"><Brain size={12} aria-hidden="true" /><span>{message.reasoning}</span></p>
        ) : null}
        {message.tools !== null && message.tools.length > 0 ? (
          <ul className="chat-tools">
            {message.tools.map((trace, index) => (
              <li key={`${trace.tool}-${index}`} className={trace.success ? undefined : "is-failed"}>
                <OperatorMark size={22} />
                <span className="chat-tool-label">{trace.label}</span>
                <span className="chat-tool-summary">{trace.summary}</span>
                {trace.success ? <Check size={13} aria-hidden="true" /> : <Wrench size={13} aria-hidden="true" />}
              </li>
            ))}
          </ul>
        ) : null}
        <ReadMark message={message} language={language} />
        {message.content === "" ? (
          message.readError === null ? (
            <p className="chat-thinking"><OperatorMark size={18} active />{tx(language, "생각하는 중", "Thinking")}</p>
          ) : null
        ) : (
          <Markdown content={message.content} />
        )}
        {message.suggestedView === "overnight" ? (
          <button type="button" className="chat-handoff" onClick={onHandoff}>
            {tx(language, "오늘 밤 추천에서 계획 검토", "Review in Overnight")}
          </button>
        ) : null}
      </div>
    </article>
  );
});

interface ChatMessagesProps {
  language: Language;
  messages: DisplayMessage[];
  waiting: boolean;
  suggestionsDisabled: boolean;
  onSuggest: (text: string) => void;
  onHandoff: () => void;
}

export const ChatMessages = memo(function ChatMessages({
  language, messages, waiting, suggestionsDisabled, onSuggest, onHandoff,
}: ChatMessagesProps) {
  const scroller = useRef<HTMLDivElement | null>(null);
  const shownCount = useRef(0);

  // Follows the conversation to its end. A new message glides there; a growing answer is
  // followed at once, since a glide restarted on every frame would only trail behind.
  useLayoutEffect(() => {
    const element = scroller.current;
    if (element === null) return;
    const grew = messages.length !== shownCount.current;
    shownCount.current = messages.length;
    element.scrollTo({ top: element.scrollHeight, behavior: grew ? "smooth" : "auto" });
  }, [messages, waiting]);

  return (
    <div className="chat-scroll" ref={scroller}>
      {messages.length === 0 && !waiting ? (
        <section className="operator-welcome">
          <div className="welcome-ring">
            <img src={tamselPicture} alt="Tamsel" width={132} height={132} />
          </div>
          <p className="welcome-status"><span className="welcome-dot" aria-hidden="true" />TAMSEL ON WATCH</p>
          <h2>
            {tx(language, "오늘은,", "What should we")}
            <br />
            {tx(language, "무엇을 볼까요?", "look at today?")}
          </h2>
          <p className="welcome-line">
            <strong>{tx(language, "흩어진 모든 세션에서, 지금 할 일 하나.", "Every session. One clear next move.")}</strong>{" "}
            {tx(language,
              "편하게 질문하거나, 흩어진 세션과 오늘의 문맥을 함께 읽어 달라고 하세요.",
              "Ask anything, or have Tamsel inspect fragmented sessions and today's context.")}
          </p>
          <div className="welcome-suggestions">
            {SUGGESTIONS.map(([ko, en]) => (
              <button key={en} type="button" disabled={suggestionsDisabled} onClick={() => onSuggest(tx(language, ko, en))}>
                {tx(language, ko, en)}
              </button>
            ))}
          </div>
        </section>
      ) : (
        <div className="chat-log" role="log" aria-live="polite">
          {messages.map((message) => (
            <MessageRow key={message.id} message={message} language={language} onHandoff={onHandoff} />
          ))}
          {waiting ? (
            <article className="chat-turn chat-turn--operator chat-turn--waiting">
              <OperatorMark size={26} active />
              <p className="chat-thinking">{tx(language, "공급자 세션을 연결하는 중", "Connecting the provider session")}</p>
            </article>
          ) : null}
        </div>
      )}
    </div>
  );
});
