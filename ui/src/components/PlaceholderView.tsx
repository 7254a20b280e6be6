import { Construction, Inbox, SquareKanban } from "lucide-react";
import { tx, type Language } from "../lib/i18n";
import { OperatorMark } from "./OperatorMark";

export interface PlaceholderText {
  caption: string;
  title: readonly [string, string];
  line: readonly [string, string];
}

// A view that is not built yet says so plainly instead of pretending.
interface PlaceholderViewProps {
  language: Language;
  text: PlaceholderText;
  onOpenInbox: () => void;
  onOpenBoard: () => void;
}

export function PlaceholderView({ language, text, onOpenInbox, onOpenBoard }: PlaceholderViewProps) {
  return (
    <main className="workspace placeholder-workspace">
      <header className="workspace-header">
        <div className="workspace-heading">
          <p className="caption">{text.caption}</p>
          <h1>{tx(language, text.title[0], text.title[1])}</h1>
          <p className="workspace-lede">{tx(language, text.line[0], text.line[1])}</p>
        </div>
      </header>
      <div className="workspace-scroll">
        <section className="placeholder-panel" role="status">
          <OperatorMark size={44} />
          <p className="placeholder-title">
            <Construction size={15} aria-hidden="true" />
            {tx(language, "아직 준비되지 않은 화면입니다", "This view is not available yet")}
          </p>
          <p className="placeholder-note">
            {tx(language,
              "이 화면은 다음 빌드에서 열립니다. 지금은 세션 인박스와 작업 관제판을 사용할 수 있습니다.",
              "It opens in a later build. The session inbox and the control board work today.")}
          </p>
          <div className="placeholder-actions">
            <button type="button" className="ghost-button" onClick={onOpenInbox}>
              <Inbox size={15} aria-hidden="true" />
              {tx(language, "세션 인박스 열기", "Open the session inbox")}
            </button>
            <button type="button" className="ghost-button" onClick={onOpenBoard}>
              <SquareKanban size={15} aria-hidden="true" />
              {tx(language, "작업 관제판 열기", "Open the control board")}
            </button>
          </div>
        </section>
      </div>
    </main>
  );
}
