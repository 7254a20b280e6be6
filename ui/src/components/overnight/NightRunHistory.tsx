import { useRef, useState } from "react";
import { TriangleAlert } from "lucide-react";
import type { MorningBrief, NightRunDetail, NightRunHistory, NightRunRecord } from "../../types/records";
import { loadNightRunDetail } from "../../commands";
import { tx } from "../../lib/i18n";
import { countPhrase, shortenPath } from "../../lib/format";
import { activeRunCount, briefItemOfRun, runFooter, runKey, runStatusOf, runTime } from "../../lib/nightRuns";
import { IdText } from "../IdText";
import { ProviderMark } from "../ProviderMark";
import { EvidencePanel } from "./EvidencePanel";
import { useOvernightLanguage } from "./language";
import { failureText } from "./useApprovals";

const CARDS_SHOWN = 4;

// The runs read back from the tools' own ledgers; a card opens its evidence. The selection is kept
// by key, so it survives the history being replaced by the next poll. Each card's state is the
// morning's word for its run.
export function NightRunHistorySection({ history, brief }: { history: NightRunHistory; brief: MorningBrief | null }) {
  const language = useOvernightLanguage();
  const [selected, setSelected] = useState<string | null>(null);
  const [detail, setDetail] = useState<NightRunDetail | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const requests = useRef(0);

  if (history.runs.length === 0 && history.warnings.length === 0) return null;
  const active = activeRunCount(history.runs);

  const open = (run: NightRunRecord) => {
    const request = ++requests.current;
    const key = runKey(run);
    setDetail(null);
    setError(null);
    if (selected === key) {
      setSelected(null);
      setLoading(false);
      return;
    }
    setSelected(key);
    setLoading(true);
    loadNightRunDetail(run.task_id, run.surface, run.thread_id, language)
      .then((loaded) => {
        if (requests.current === request) setDetail(loaded);
      })
      .catch((failure: unknown) => {
        if (requests.current === request) setError(failureText(failure));
      })
      .finally(() => {
        if (requests.current === request) setLoading(false);
      });
  };

  return (
    <section className="night-history-section">
      <header className="night-history-header">
        <div>
          <p className="eyebrow">DURABLE NIGHT RUNS</p>
          <h3>{tx(language, "공급자 원장에서 다시 읽은 야간 실행", "Night runs, read back from provider ledgers")}</h3>
          <p>
            {tx(
              language,
              "앱을 껐다 켜도 Hermes 보드와 Codex rollout이 시작·완료 상태의 원본입니다.",
              "Hermes boards and Codex rollouts remain the source of truth for start and completion after the app restarts.",
            )}
          </p>
        </div>
        <span className="night-history-count">
          <span className={`night-history-dot${active > 0 ? " is-live" : ""}`} aria-hidden="true" />
          {active > 0
            ? countPhrase(active, language, "{n}개 진행 중", "{n} run active", "{n} runs active")
            : tx(language, "진행 중 없음", "No active runs")}
        </span>
      </header>
      <div className="night-run-cards">
        {history.runs.slice(0, CARDS_SHOWN).map((run) => {
          const key = runKey(run);
          const status = runStatusOf(run, language, briefItemOfRun(brief, run));
          const text = run.summary ?? run.error;
          return (
            <button
              key={key}
              type="button"
              className={`night-run-card${selected === key ? " is-selected" : ""}`}
              aria-expanded={selected === key}
              onClick={() => open(run)}
            >
              <span className="night-run-top">
                <ProviderMark provider={run.surface} />
                <span className={`night-run-state night-run-state--${status.tone}`}>{status.text}</span>
                <span className="night-run-time">{runTime(run, language)}</span>
              </span>
              <strong className="night-run-title">{run.title}</strong>
              <span className="night-run-project" title={run.workspace ?? undefined}>
                {run.project}
                {run.workspace !== null ? ` · ${shortenPath(run.workspace, language)}` : ""}
              </span>
              {text !== null ? (
                <span className={`night-run-summary${run.error !== null ? " is-error" : ""}`}>{text}</span>
              ) : null}
              <span className="night-run-footer">
                <IdText text={run.task_id} /> {runFooter(run, language)}
              </span>
            </button>
          );
        })}
      </div>
      {selected !== null ? <EvidencePanel detail={detail} loading={loading} error={error} /> : null}
      {history.warnings.map((warning, index) => (
        <p key={index} className="night-history-warning">
          <TriangleAlert size={14} aria-hidden="true" />
          {warning}
        </p>
      ))}
    </section>
  );
}
