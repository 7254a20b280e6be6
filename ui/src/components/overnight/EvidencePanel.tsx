import { GitCommitHorizontal, LoaderCircle, TriangleAlert } from "lucide-react";
import type { NightRunDetail, WorkspaceChangeEvidence } from "../../types/records";
import { pastRelativeTime } from "../../lib/format";
import { fill, tx } from "../../lib/i18n";
import { countPhrase } from "../../lib/format";
import { providerName } from "../../lib/labels";
import {
  attemptDuration, changeText, contractCaption, detailVerdictText, eventKindText, evidenceStateText, visibleChanges,
} from "../../lib/morning";
import { useOvernightLanguage } from "./language";

export interface EvidencePanelProps {
  detail: NightRunDetail | null;
  loading: boolean;
  error: string | null;
}

// One run's contract, attempts and lifecycle as the provider's own ledger tells them.
export function EvidencePanel({ detail, loading, error }: EvidencePanelProps) {
  const language = useOvernightLanguage();
  if (loading) {
    return (
      <section className="night-evidence-panel">
        <p className="night-evidence-loading" aria-live="polite">
          <LoaderCircle size={15} className="spin" aria-hidden="true" />
          {tx(language, "공급자 실행 원장을 읽는 중", "Reading the provider run ledger")}
        </p>
      </section>
    );
  }
  if (error !== null) {
    return (
      <section className="night-evidence-panel">
        <p className="night-evidence-error" role="alert"><TriangleAlert size={15} aria-hidden="true" />{error}</p>
      </section>
    );
  }
  if (detail === null) return null;
  return (
    <section className="night-evidence-panel" aria-label={detail.title}>
      <header className="night-evidence-head">
        <div>
          <p className="caption">MORNING REVIEW</p>
          <h3>{detail.title}</h3>
          <p>{detail.verdict_reason}</p>
        </div>
        <span className={`night-verdict night-verdict--${detail.verdict}`}>{detailVerdictText(detail.verdict, language)}</span>
      </header>
      <div className="night-evidence-trust">
        <span>{detail.provenance_verified
          ? tx(language, "Keldane 생성 출처 확인", "Keldane provenance verified")
          : tx(language, "생성 출처 불확실", "Provenance unverified")}</span>
        <span>{fill(tx(language, "{p} 원장 · 읽기 전용", "{p} ledger · read only"), { p: providerName(detail.surface) })}</span>
        <span>{tx(language, "완료 기록은 결과의 정확성을 대신 증명하지 않습니다.", "A completion record does not prove the result is correct.")}</span>
      </div>
      <div className="night-evidence-columns">
        <div className="night-evidence-contract">
          <h4>{tx(language, "맡긴 계약", "Assigned contract")}</h4>
          <p className="night-evidence-caption">
            {contractCaption(detail.surface, detail.goal_mode, detail.max_runtime_seconds, language)}
          </p>
          {detail.body !== null && detail.body !== ""
            ? <pre>{detail.body}</pre>
            : <p className="night-evidence-empty">{tx(language, "저장된 Night Contract가 없습니다.", "No saved Night Contract.")}</p>}
        </div>
        <div className="night-evidence-attempts">
          <h4>
            {tx(language, "실행 시도", "Run attempts")}
            <span>{countPhrase(detail.attempts.length, language, "{n}개", "{n} attempt", "{n} attempts")}</span>
          </h4>
          {detail.attempts.length === 0 ? (
            <p className="night-evidence-empty">{tx(language, "아직 실행 시도가 없습니다.", "No run attempts yet.")}</p>
          ) : (
            <ol>
              {detail.attempts.map((attempt) => {
                const quote = attempt.summary ?? attempt.error;
                return (
                  <li key={attempt.run_id}>
                    <div className="night-attempt-head">
                      <strong>run {attempt.run_id}</strong>
                      <span>{attempt.outcome ?? attempt.status}</span>
                      <span>{attemptDuration(attempt.duration_seconds, language)}</span>
                    </div>
                    <p className="night-attempt-meta">
                      {attempt.profile ?? tx(language, "프로필 없음", "No profile")}
                      {attempt.worker_pid !== null ? ` · pid ${attempt.worker_pid}` : ""}
                      {attempt.started_at !== null
                        ? fill(tx(language, " · {t} 시작", " · started {t}"), { t: pastRelativeTime(attempt.started_at, language) })
                        : ""}
                    </p>
                    {quote !== null ? (
                      <blockquote className={attempt.error !== null ? "is-error" : undefined}>{quote}</blockquote>
                    ) : null}
                  </li>
                );
              })}
            </ol>
          )}
        </div>
      </div>
      <div className="night-event-timeline">
        <h4>
          {tx(language, "원본 수명주기", "Provider lifecycle")}
          <span>{countPhrase(detail.events.length, language, "최근 {n}개 이벤트", "Latest {n} event", "Latest {n} events")}</span>
        </h4>
        <ol>
          {detail.events.map((event) => (
            <li key={event.event_id}>
              <strong>{eventKindText(event.kind, language)}</strong>
              {event.note !== null ? <span className="night-event-note">{event.note}</span> : null}
              <time>{event.created_at !== null
                ? pastRelativeTime(event.created_at, language)
                : tx(language, "시각 없음", "Time unavailable")}</time>
            </li>
          ))}
        </ol>
      </div>
    </section>
  );
}

// What changed in the workspace between the run's two Git observations.
export function WorkspaceEvidence({ evidence, expanded }: { evidence: WorkspaceChangeEvidence; expanded: boolean }) {
  const language = useOvernightLanguage();
  const { shown, more } = visibleChanges(evidence, expanded);
  return (
    <div
      className={`workspace-evidence workspace-evidence--${evidence.state}${expanded ? " is-expanded" : ""}`}
      title={evidence.attribution}
    >
      <div className="workspace-evidence-head">
        <span className="caption">WORKSPACE</span>
        <strong>{evidenceStateText(evidence.state, language)}</strong>
        {evidence.head_changed ? (
          <span className="workspace-evidence-commit"><GitCommitHorizontal size={13} aria-hidden="true" />{tx(language, "새 commit", "New commit")}</span>
        ) : null}
        <span className={evidence.finalized ? "workspace-evidence-final" : "workspace-evidence-interim"}>
          {evidence.finalized ? tx(language, "최종 관측", "Final observation") : tx(language, "중간 관측", "Interim observation")}
        </span>
      </div>
      {shown.length > 0 ? (
        <ul className="workspace-evidence-files">
          {shown.map((file) => (
            <li key={file.path}>
              <span className={`workspace-change workspace-change--${file.change}`}>{changeText(file.change, language)}</span>
              <code>{file.path}</code>
            </li>
          ))}
          {more > 0 ? <li className="workspace-evidence-more">{fill(tx(language, "외 {k}개", "{k} more"), { k: more })}</li> : null}
        </ul>
      ) : null}
      {expanded ? (
        <div className="workspace-evidence-foot">
          <span>{evidence.attribution}</span>
          {evidence.preexisting_dirty_count > 0 ? (
            <span>{fill(tx(language, "실행 전 변경 {n}개는 기준선에서 분리", "{n} pre-existing changes kept outside the baseline"),
              { n: evidence.preexisting_dirty_count })}</span>
          ) : null}
          {evidence.warning !== null ? <span className="workspace-evidence-warning">{evidence.warning}</span> : null}
        </div>
      ) : null}
    </div>
  );
}

