import { GitBranch, ListTree, Route, Signal } from "lucide-react";
import type { Session } from "../types/records";
import { fill, tx, type Language } from "../lib/i18n";
import { countPhrase, pastRelativeTime, shortenPath } from "../lib/format";
import { sessionDisplayTitle, signalLabel, statusConfidenceLabel, statusLabel } from "../lib/labels";
import { ProviderMark } from "./ProviderMark";

export function SessionRow({ session, emphasis, language }: { session: Session; emphasis: string; language: Language }) {
  const title = sessionDisplayTitle(session, language);
  const status = statusLabel(session.status, language);
  const capabilities = session.capabilities;
  return (
    <article className={`session-row session-row--${emphasis}`} aria-label={`${title}, ${status}`}>
      <span className={`status-glyph status-glyph--${session.status}`} aria-hidden="true" />
      <ProviderMark provider={session.provider} />
      <div className="session-main">
        <h3 className="session-title" title={title}>
          <span className="session-title-text">{title}</span>
          {session.native_kind === "subagent" ? <span className="chip chip--subagent">{tx(language, "서브에이전트", "Subagent")}</span> : null}
        </h3>
        <p className="session-location">
          <span className="session-repo">{session.repository ?? tx(language, "프로젝트 없음", "No project")}</span>
          <span className="session-sep" aria-hidden="true">/</span>
          <span className="session-path" title={session.cwd ?? undefined}>{shortenPath(session.cwd, language)}</span>
        </p>
      </div>
      <div className="session-extra">
      <div className="session-signals">
        {session.signals.slice(0, 2).map((signal) => (
          <span key={signal} className={`chip chip--signal chip--${signal}`}>{signalLabel(signal, language)}</span>
        ))}
      </div>
      <div className="session-context">
        {session.branch !== null ? (
          <span className="context-chip" title={fill(tx(language, "브랜치 {b}", "Branch {b}"), { b: session.branch })}>
            <GitBranch size={12} aria-hidden="true" />
            <span className="context-chip-text">{session.branch}</span>
          </span>
        ) : null}
        {session.child_count > 0 ? (
          <span className="context-chip" title={countPhrase(session.child_count, language, "하위 세션 {n}개", "{n} child session", "{n} child sessions")}>
            <ListTree size={12} aria-hidden="true" />
            {session.child_count}
          </span>
        ) : null}
        {session.parent_native_id !== null ? (
          <span className="context-chip" title={fill(tx(language, "상위 세션 {id}", "Parent session {id}"), { id: session.parent_native_id })}>
            <ListTree size={12} aria-hidden="true" />
            parent
          </span>
        ) : null}
        {session.worktree !== null ? (
          <span className="context-chip" title={session.worktree}>
            <Route size={12} aria-hidden="true" />
            worktree
          </span>
        ) : null}
        {session.model !== null ? (
          <span className="context-chip" title={session.model}>
            <Signal size={12} aria-hidden="true" />
            <span className="context-chip-text">{session.model}</span>
          </span>
        ) : null}
      </div>
      </div>
      <div className="session-state">
        <strong className="session-status">{status}</strong>
        <span className="session-meta">
          {pastRelativeTime(session.updated_at, language)} · {statusConfidenceLabel(session.status_confidence, language)}
        </span>
        <span className="capability-badges" role="group" aria-label={tx(language, "지원 기능", "Capabilities")}>
          {capabilities.includes("observe_live") ? <span className="capability-badge" title={tx(language, "실시간 상태 관측", "Live state observation")}>LIVE</span> : null}
          {capabilities.includes("resume") ? <span className="capability-badge" title={tx(language, "네이티브 도구에서 이어갈 수 있음", "Resumable in provider")}>NATIVE</span> : null}
          {capabilities.includes("fork") ? <span className="capability-badge" title={tx(language, "네이티브 포크 지원", "Native fork supported")}>FORK</span> : null}
        </span>
      </div>
    </article>
  );
}
