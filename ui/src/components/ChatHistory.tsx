import { memo } from "react";
import { Plus, TriangleAlert } from "lucide-react";
import type { OperatorChatSession } from "../types/records";
import { chatRouteLabel, isReadable, shortRelativeTime } from "../lib/chat";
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
        {conversations.map((conversation, index) => {
          // A stored conversation that could not be read is listed with its mark and reason;
          // opening it shows the reason in full. One without a readable id cannot be opened.
          const readable = isReadable(conversation);
          const title = conversation.title !== "" ? conversation.title : tx(language, "읽을 수 없는 대화", "Unreadable conversation");
          return (
            <button
              key={conversation.id !== "" ? conversation.id : `unreadable:${index}`}
              type="button"
              className={`chat-history-item${conversation.id === openId ? " is-active" : ""}${readable ? "" : " is-unreadable"}`}
              aria-current={conversation.id === openId ? "true" : undefined}
              title={readable ? undefined : conversation.read_error ?? undefined}
              disabled={openDisabled || conversation.id === ""}
              onClick={() => onOpen(conversation.id)}
            >
              <span className="chat-history-text">
                <strong className="chat-history-title">{title}</strong>
                <span className="chat-history-meta">
                  {readable ? (
                    <>{chatRouteLabel(conversation.provider, language)} · {shortRelativeTime(conversation.updated_at, language)}</>
                  ) : (
                    <span className="chat-history-unreadable">
                      <TriangleAlert size={11} aria-hidden="true" />
                      {tx(language, "저장된 기록을 읽지 못했습니다", "Stored record could not be read")}
                    </span>
                  )}
                </span>
              </span>
              {readable ? <span className={`chat-status chat-status--${conversation.status}`} aria-hidden="true" /> : null}
            </button>
          );
        })}
        {conversations.length === 0 ? (
          <p className="chat-history-empty">
            {tx(language, "첫 메시지를 보내면 여기에 대화가 저장됩니다.", "Your first message will create a durable conversation here.")}
          </p>
        ) : null}
      </div>
    </aside>
  );
});
