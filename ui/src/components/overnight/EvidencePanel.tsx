import { LoaderCircle, ShieldCheck, TriangleAlert } from "lucide-react";
import type { NightRunDetail } from "../../types/records";
import { fill, tx } from "../../lib/i18n";
import { countPhrase } from "../../lib/format";
import { providerName } from "../../lib/labels";
import { contractBodyText, contractCaption, eventText, pastTimeOrNone, secondsText, verdictText } from "../../lib/nightRuns";
import { useOvernightLanguage } from "./language";

interface EvidencePanelProps {
  detail: NightRunDetail | null;
  loading: boolean;
  error: string | null;
}

// One run's contract, attempts and lifecycle as read back from its provider's own ledger.
export function EvidencePanel({ detail, loading, error }: EvidencePanelProps) {
  const language = useOvernightLanguage();
  if (loading) {
    return (
      <div className="night-evidence-panel night-evidence-loading" aria-live="polite">
        <LoaderCircle className="spin" size={16} aria-hidden="true" />
        {tx(language, "공급자 실행 원장을 읽는 중", "Reading the provider run ledger")}
      </div>
    );
  }
  if (error !== null) {
    return (
      <div className="night-evidence-panel night-evidence-error" role="alert">
        <TriangleAlert size={16} aria-hidden="true" />
        {error}
      </div>
    );
  }
  if (detail === null) return null;
  const body = detail.body === null ? "" : contractBodyText(detail.body);
  return (
    <div className="night-evidence-panel">
      <header className="night-evidence-header">
        <div>
          <p className="eyebrow">MORNING REVIEW</p>
          <h4>{detail.title}</h4>
          <p>{detail.verdict_reason}</p>
        </div>
        <span className={`night-verdict night-verdict--${detail.verdict}`}>{verdictText(detail.verdict, language)}</span>
      </header>
      <p className="night-evidence-trust">
        <ShieldCheck size={14} aria-hidden="true" />
        <span>
          {detail.provenance_verified
            ? tx(language, "Keldane 생성 출처 확인", "Keldane provenance verified")
            : tx(language, "생성 출처 불확실", "Provenance unverified")}
        </span>
        <span>
          {fill(tx(language, "{p} 원장 · 읽기 전용", "{p} ledger · read only"), { p: providerName(detail.surface) })}
        </span>
        <span>
          {tx(language, "완료 기록은 결과의 정확성을 대신 증명하지 않습니다.", "A completion record does not prove the result is correct.")}
        </span>
      </p>
      <div className="night-evidence-columns">
        <section>
          <h5>{tx(language, "맡긴 계약", "Assigned contract")}</h5>
          <p className="night-evidence-caption">{contractCaption(detail, language)}</p>
          {body !== "" ? (
            <pre className="night-evidence-body">{body}</pre>
          ) : (
            <p className="night-evidence-empty">{tx(language, "저장된 Night Contract가 없습니다.", "No saved Night Contract.")}</p>
          )}
        </section>
        <section>
          <h5>
            {tx(language, "실행 시도", "Run attempts")}{" "}
            <span>{countPhrase(detail.attempts.length, language, "{n}개", "{n} attempt", "{n} attempts")}</span>
          </h5>
          {detail.attempts.length === 0 ? (
            <p className="night-evidence-empty">{tx(language, "아직 실행 시도가 없습니다.", "No run attempts yet.")}</p>
          ) : (
            <ol className="night-attempts">
              {detail.attempts.map((attempt) => {
                const text = attempt.summary ?? attempt.error;
                return (
                  <li key={attempt.run_id} className="night-attempt">
                    <p className="night-attempt-head">
                      <strong>run {attempt.run_id}</strong>
                      <span>{attempt.outcome ?? attempt.status}</span>
                      <span>{secondsText(attempt.duration_seconds, language)}</span>
                    </p>
                    <p className="night-attempt-meta">
                      {attempt.profile ?? tx(language, "프로필 없음", "No profile")}
                      {attempt.worker_pid !== null ? ` · pid ${attempt.worker_pid}` : ""}
                      {attempt.started_at !== null
                        ? fill(tx(language, " · {t} 시작", " · started {t}"), { t: pastTimeOrNone(attempt.started_at, language) })
                        : ""}
                    </p>
                    {text !== null ? (
                      <blockquote className={attempt.error !== null ? "night-attempt-error" : undefined}>{text}</blockquote>
                    ) : null}
                  </li>
                );
              })}
            </ol>
          )}
        </section>
      </div>
      <section className="night-event-timeline">
        <h5>
          {tx(language, "원본 수명주기", "Provider lifecycle")}{" "}
          <span>{countPhrase(detail.events.length, language, "최근 {n}개 이벤트", "Latest {n} event", "Latest {n} events")}</span>
        </h5>
        <ol>
          {detail.events.map((event) => (
            <li key={event.event_id}>
              <strong>{eventText(event.kind, language)}</strong>
              {event.note !== null ? <span className="night-event-note">{event.note}</span> : null}
              <time>{pastTimeOrNone(event.created_at, language)}</time>
            </li>
          ))}
        </ol>
      </section>
    </div>
  );
}
