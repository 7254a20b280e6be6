import { memo } from "react";
import { Plus } from "lucide-react";
import type { OperatorChatSession } from "../types/records";
import { chatRouteLabel, shortRelativeTime } from "../lib/chat";
import { tx, type Language } from "../lib/i18n";

interface ChatHistoryProps {
  language: Language;
  conversations: OperatorChatSession[];
  openId: string | null;
  newDisabled: boolean;
  openDisabled: boolean;
  onNew: () => void;
  onOpen: (id: string) => void;
}

// The stored conversations, newest first as the core and the turns put them. Another
// conversation can be opened while an answer streams; the turn then updates only its entry.
export const ChatHistory = memo(function ChatHistory({
  language, conversations, openId, newDisabled, openDisabled, onNew, onOpen,
}: ChatHistoryProps) {
  const newLabel = tx(language, "새 대화", "New conversation");
  return (
    <aside className="chat-history">
      <div className="chat-history-head">
        <p className="caption">{tx(language, "TAMSEL 대화", "TAMSEL CHATS")}</p>
        <button type="button" className="chat-history-add" aria-label={newLabel} title={newLabel} disabled={newDisabled} onClick={onNew}>
          <Plus size={15} aria-hidden="true" />
        </button>
      </div>
      <div className="chat-history-list">
        <button
          type="button"
          className={`chat-history-new${openId === null ? " is-active" : ""}`}
          disabled={newDisabled}
          onClick={onNew}
        >
          <Plus size={13} aria-hidden="true" />
          {newLabel}
        </button>
        {conversations.map((conversation) => (
          <button
            key={conversation.id}
            type="button"
            className={`chat-history-item${conversation.id === openId ? " is-active" : ""}`}
            aria-current={conversation.id === openId ? "true" : undefined}
            disabled={openDisabled}
            onClick={() => onOpen(conversation.id)}
          >
            <span className="chat-history-text">
              <strong className="chat-history-title">{conversation.title}</strong>
              <span className="chat-history-meta">
                {chatRouteLabel(conversation.provider, language)} · {shortRelativeTime(conversation.updated_at, language)}
              </span>
            </span>
            <span className={`chat-status chat-status--${conversation.status}`} aria-hidden="true" />
          </button>
        ))}
        {conversations.length === 0 ? (
          <p className="chat-history-empty">
            {tx(language, "첫 메시지를 보내면 여기에 대화가 저장됩니다.", "Your first message will create a durable conversation here.")}
          </p>
        ) : null}
      </div>
    </aside>
  );
});
