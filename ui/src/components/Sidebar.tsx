import { Inbox, MessagesSquare, MoonStar, Settings, SquareKanban, type LucideIcon } from "lucide-react";
import type { Snapshot } from "../types/records";
import { fill, tx, type Language } from "../lib/i18n";
import { formatCount } from "../lib/format";
import { providerName, providerStateLabel } from "../lib/labels";
import type { ProviderFilter } from "../lib/inbox";
import { OperatorMark } from "./OperatorMark";
import { ProviderMark } from "./ProviderMark";

export type ViewId = "chat" | "board" | "overnight" | "inbox" | "settings";

interface NavEntry {
  view: ViewId;
  icon: LucideIcon;
  ko: string;
  en: string;
  tag: string | null;
}

const NAV: readonly NavEntry[] = [
  { view: "chat", icon: MessagesSquare, ko: "Tamsel에게 묻기", en: "Ask Tamsel", tag: "AI" },
  { view: "board", icon: SquareKanban, ko: "작업 관제판", en: "Control board", tag: "LIVE" },
  { view: "overnight", icon: MoonStar, ko: "오늘 밤 추천", en: "Overnight", tag: "M45" },
  { view: "inbox", icon: Inbox, ko: "세션 인박스", en: "Session inbox", tag: null },
  { view: "settings", icon: Settings, ko: "설정", en: "Settings", tag: null },
];

const PRIVACY_NOTE_EN =
  "Provider records stay read-only. Recent conversation context is bounded and never persisted by the watch room.";

interface SidebarProps {
  language: Language;
  snapshot: Snapshot;
  activeView: ViewId;
  onSelectView: (view: ViewId) => void;
  filter: ProviderFilter;
  onSelectFilter: (filter: ProviderFilter) => void;
}

export function Sidebar({ language, snapshot, activeView, onSelectView, filter, onSelectFilter }: SidebarProps) {
  const filterEnabled = activeView === "inbox";
  const total = snapshot.sessions.length;
  return (
    <aside className="sidebar">
      <div className="brand" role="img" aria-label="Keldane">
        <OperatorMark size={31} />
        <div className="brand-text" aria-hidden="true">
          <span className="brand-name">KELDANE</span>
          <span className="brand-caption">TAMSEL · NIGHT CONTROL</span>
        </div>
      </div>

      <nav className="workspace-nav" aria-label={tx(language, "작업 화면", "Workspace")}>
        {NAV.map((entry) => {
          const Icon = entry.icon;
          const label = tx(language, entry.ko, entry.en);
          return (
            <button
              key={entry.view}
              type="button"
              className={`nav-button${activeView === entry.view ? " is-selected" : ""}`}
              aria-label={label}
              aria-current={activeView === entry.view ? "page" : undefined}
              title={label}
              onClick={() => onSelectView(entry.view)}
            >
              <Icon className="nav-icon" size={17} aria-hidden="true" />
              <span className="nav-label">{label}</span>
              {entry.tag !== null ? <span className="nav-tag">{entry.tag}</span> : null}
            </button>
          );
        })}
      </nav>

      <nav className="provider-nav" aria-label={tx(language, "공급자 필터", "Provider filters")}>
        <p className="provider-nav-heading">{tx(language, "세션 소스", "SESSION SOURCES")}</p>
        <button
          type="button"
          className={`provider-filter${filter === "all" ? " is-selected" : ""}`}
          disabled={!filterEnabled}
          aria-pressed={filter === "all"}
          aria-label={fill(tx(language, "모든 세션 {n}개", "All sessions {n}"), { n: formatCount(total, language) })}
          title={tx(language, "모든 세션", "All sessions")}
          onClick={() => onSelectFilter("all")}
        >
          <span className="provider-mark-wrap">
            <span className="provider-mark provider-mark--all" aria-hidden="true">ALL</span>
          </span>
          <span className="provider-filter-name">{tx(language, "모든 세션", "All sessions")}</span>
          <span className="provider-filter-count">{formatCount(total, language)}</span>
        </button>
        {snapshot.providers.map((summary) => {
          const name = providerName(summary.provider);
          const tooltip = [summary.source_label, summary.message].filter((part) => part !== null && part !== "").join(" · ");
          return (
            <button
              key={summary.provider}
              type="button"
              className={`provider-filter${filter === summary.provider ? " is-selected" : ""}`}
              disabled={!filterEnabled}
              aria-pressed={filter === summary.provider}
              aria-label={fill(tx(language, "{name} 세션 {n}개", "{name} sessions {n}"), { name, n: formatCount(summary.session_count, language) })}
              title={tooltip}
              onClick={() => onSelectFilter(summary.provider)}
            >
              <ProviderMark provider={summary.provider} />
              <span className="provider-filter-name">{name}</span>
              <span className="provider-filter-count">{formatCount(summary.session_count, language)}</span>
              <span
                className={`source-state source-state--${summary.state}`}
                role="img"
                aria-label={providerStateLabel(summary.state, language)}
              />
            </button>
          );
        })}
      </nav>

      <footer className="privacy-lock">
        <span className="privacy-lock-caption">{tx(language, "메타데이터 전용", "METADATA ONLY")}</span>
        <span className="privacy-lock-note">{language === "ko" ? snapshot.privacy_note : PRIVACY_NOTE_EN}</span>
      </footer>
    </aside>
  );
}
