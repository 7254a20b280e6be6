import type { RefObject } from "react";
import { Command, Search, ShieldCheck, TriangleAlert, X } from "lucide-react";
import type { Snapshot, WorkItem } from "../types/records";
import { tx, type Language } from "../lib/i18n";
import { pastRelativeTime } from "../lib/format";
import { currentPlatform, isApplePlatform } from "../lib/keys";
import { connectorLimits, GROUP_LIMITS, type InboxGroups, type InboxTone } from "../lib/inbox";
import { NightNeedRow } from "./NightNeedRow";
import { SessionRow } from "./SessionRow";
import { RefreshButton } from "./RefreshButton";
import { WorkspaceHeading } from "./WorkspaceHeading";

interface ToneInfo {
  eyebrow: string;
  title: string;
  description: readonly [string, string];
  empty: readonly [string, string];
}

const TONES: Record<InboxTone, ToneInfo> = {
  attention: {
    eyebrow: "HUMAN TURN",
    title: "Needs me",
    description: ["결정, 승인, 읽지 않은 결과가 기다리고 있습니다.", "Decisions, approvals, and unread results are waiting."],
    empty: ["지금 바로 확인할 신호가 없습니다.", "Nothing needs your attention right now."],
  },
  live: {
    eyebrow: "LIVE ACTIVITY",
    title: "Running",
    description: ["최근 활동이 관측되거나 도구가 작업 중이라고 보고했습니다.", "Recent activity was observed or a provider reports active work."],
    empty: ["현재 작업 중으로 관측된 세션이 없습니다.", "No sessions are currently observed as running."],
  },
  recent: {
    eyebrow: "LOCAL MEMORY",
    title: "Recently finished",
    description: ["막 끝났거나 잠시 멈춘 세션입니다. 원래 도구의 기록이 진실의 원본입니다.", "Recently finished or paused sessions. The provider ledger remains authoritative."],
    empty: ["조건에 맞는 최근 세션이 없습니다.", "No recent sessions match these filters."],
  },
};

interface SessionSectionProps {
  tone: InboxTone;
  groups: InboxGroups;
  // The night's items that need the user; shown first in the needs-me section.
  nightItems?: readonly WorkItem[];
  language: Language;
}

function SessionSection({ tone, groups, nightItems = [], language }: SessionSectionProps) {
  const info = TONES[tone];
  const sessions = groups[tone];
  const limit = GROUP_LIMITS[tone];
  const total = nightItems.length + sessions.length;
  const nightShown = nightItems.slice(0, limit);
  const sessionsShown = sessions.slice(0, limit - nightShown.length);
  const emphasis = tone === "recent" ? "standard" : tone;
  return (
    <section className={`session-section session-section--${tone}`} aria-label={info.title}>
      <header className="session-section-header">
        <div>
          <p className="eyebrow">{info.eyebrow}</p>
          <h2 className="section-title">
            {info.title} <span className="section-count">{total}</span>
          </h2>
          <p className="section-description">{tx(language, info.description[0], info.description[1])}</p>
        </div>
        {total > limit ? <span className="overflow-count">+{total - limit}</span> : null}
      </header>
      <div className="session-list">
        {total === 0 ? (
          <p className="empty-state">
            <span className="hollow-dot" aria-hidden="true" />
            {tx(language, info.empty[0], info.empty[1])}
          </p>
        ) : (
          <>
            {nightShown.map((item) => <NightNeedRow key={item.id} item={item} language={language} />)}
            {sessionsShown.map((session) => (
              <SessionRow key={session.id} session={session} emphasis={emphasis} language={language} />
            ))}
          </>
        )}
      </div>
    </section>
  );
}

interface InboxViewProps {
  language: Language;
  snapshot: Snapshot;
  groups: InboxGroups;
  nightItems: readonly WorkItem[];
  search: string;
  onSearch: (text: string) => void;
  searchRef: RefObject<HTMLInputElement | null>;
  refreshing: boolean;
  onRefresh: () => void;
}

// Sources read with a limit, and apart from them the tools that are not installed.
function limitsSummary(limited: number, missing: number, language: Language): string {
  const parts: string[] = [];
  if (limited > 0) parts.push(`${tx(language, "제한된 커넥터", "Limited connectors")} ${limited}`);
  if (missing > 0) parts.push(`${tx(language, "설치되지 않은 도구", "Not installed")} ${missing}`);
  return parts.join(" · ");
}

export function InboxView({ language, snapshot, groups, nightItems, search, onSearch, searchRef, refreshing, onRefresh }: InboxViewProps) {
  const limits = connectorLimits(snapshot.providers);
  return (
    <main className="workspace inbox-workspace">
      <header className="workspace-header">
        <WorkspaceHeading
          caption="ATTENTION INBOX"
          title={tx(language, "지금 어디를 보면 되나요?", "Where do you need to look?")}
          lede={tx(language,
            "흩어진 로컬 에이전트 세션에서 사람의 판단이 필요한 순간만 끌어올립니다.",
            "Bring forward only the moments that need human judgment across fragmented local agent sessions.")}
        />
        <div className="workspace-tools">
          <label className="search-field">
            <Search size={15} aria-hidden="true" className="search-icon" />
            <input
              ref={searchRef}
              type="search"
              value={search}
              aria-label={tx(language, "세션 검색", "Search sessions")}
              placeholder={tx(language, "제목, 프로젝트, 브랜치 검색", "Search title, project, or branch")}
              onChange={(event) => onSearch(event.target.value)}
            />
            {search !== "" ? (
              <button type="button" className="search-clear" aria-label={tx(language, "검색 지우기", "Clear search")} onClick={() => onSearch("")}>
                <X size={14} aria-hidden="true" />
              </button>
            ) : (
              <kbd className="search-hint" aria-hidden="true">
                {isApplePlatform(currentPlatform()) ? <><Command size={11} />K</> : "Ctrl K"}
              </kbd>
            )}
          </label>
          <RefreshButton
            label={tx(language, "세션 새로고침", "Refresh sessions")}
            refreshing={refreshing}
            onRefresh={onRefresh}
          />
        </div>
      </header>

      <div className="workspace-scroll">
        <p className="index-line">
          <span className="pulse-dot" aria-hidden="true" />
          <span>{tx(language, "로컬 인덱스", "LOCAL INDEX")}</span>
          <span aria-hidden="true"> · </span>
          <span className="index-time">{pastRelativeTime(snapshot.generated_at, language)}</span>
          <span className="index-readonly">
            <ShieldCheck size={13} aria-hidden="true" />
            {tx(language, "읽기 전용", "READ ONLY")}
          </span>
        </p>

        {limits.limited.length + limits.missing.length > 0 ? (
          <details className="warning-strip">
            <summary>
              <TriangleAlert size={14} aria-hidden="true" />
              {limitsSummary(limits.limited.length, limits.missing.length, language)}
            </summary>
            <ul>
              {limits.limited.map((line, index) => <li key={`limited-${index}`}>{line}</li>)}
              {limits.missing.map((line, index) => <li key={`missing-${index}`} className="warning-strip-missing">{line}</li>)}
            </ul>
          </details>
        ) : null}

        <div className="attention-grid">
          <SessionSection tone="attention" groups={groups} nightItems={nightItems} language={language} />
          <SessionSection tone="live" groups={groups} language={language} />
        </div>
        <SessionSection tone="recent" groups={groups} language={language} />
      </div>
    </main>
  );
}
