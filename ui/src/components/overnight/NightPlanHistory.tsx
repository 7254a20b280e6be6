import { Clock, LoaderCircle, ShieldCheck, TriangleAlert } from "lucide-react";
import type { NightPlanHistory as NightPlanHistoryRecord } from "../../types/records";
import { futureRelativeTime } from "../../lib/format";
import { fill, tx } from "../../lib/i18n";
import { capacityPoolLabel } from "../../lib/labels";
import { planItemLine, planStateText } from "../../lib/morning";
import { ProviderMark } from "../ProviderMark";
import { useOvernightLanguage } from "./language";

export interface NightPlanHistoryProps {
  history: NightPlanHistoryRecord | null;
  preparingRecovery: boolean;
  onRecover: (planId: string) => void;
}

// The coordinator's latest plan, lane by lane, and the way back into a plan whose coordinator stopped.
export function NightPlanHistoryPanel({ history, preparingRecovery, onRecover }: NightPlanHistoryProps) {
  const language = useOvernightLanguage();
  if (history === null) return null;
  const plan = history.plans[0] ?? null;
  if (plan === null && history.warnings.length === 0) return null;
  return (
    <section className="night-plan-history" aria-labelledby="night-plan-history-title">
      <header className="night-plan-head">
        <div>
          <p className="caption">DURABLE NIGHT PLAN</p>
          <h2 id="night-plan-history-title">{tx(language, "승인한 순서를 지키는 밤 coordinator", "A night coordinator that keeps the approved order")}</h2>
          <p>{tx(language,
            "공급자 완료 근거를 확인하고, 같은 구독이나 실제 작업공간이 비어 있을 때만 다음 작업을 엽니다.",
            "The next run opens only after provider completion is verified and its shared capacity pool and physical workspace are free.")}</p>
        </div>
        {plan !== null ? (
          <span className={`night-plan-state night-plan-state--${plan.state}`}>{planStateText(plan.state, language)}</span>
        ) : null}
      </header>

      {plan !== null ? (
        <>
          <p className="night-plan-meta">
            <span>{fill(tx(language, "{t} 마감", "Deadline {t}"), { t: futureRelativeTime(plan.deadline_at, language) })}</span>
            <span>{tx(language, "계획 원장 고정", "Plan ledger frozen")}</span>
            {plan.worker_pid !== null ? (
              <span>{plan.recovery_state === "active" ? `coordinator pid ${plan.worker_pid}` : `last pid ${plan.worker_pid}`}</span>
            ) : null}
          </p>

          {plan.recovery_state === "recoverable" ? (
            <div className="night-plan-recovery">
              <TriangleAlert size={16} aria-hidden="true" />
              <div>
                <strong>{tx(language, "계획은 남아 있지만 coordinator가 멈췄습니다", "The plan remains, but the coordinator stopped")}</strong>
                <p>{tx(language,
                  "공급자 원장을 먼저 대조한 뒤 원래 승인한 미종결 작업만 복구할 수 있습니다.",
                  "Only unfinished work from the original approval can be recovered, after provider ledgers are reconciled.")}</p>
              </div>
              <button type="button" className="primary-button" disabled={preparingRecovery} onClick={() => onRecover(plan.idempotency_key)}>
                {preparingRecovery
                  ? <><LoaderCircle size={14} className="spin" aria-hidden="true" />{tx(language, "증거 확인 중", "Checking evidence")}</>
                  : <><ShieldCheck size={14} aria-hidden="true" />{tx(language, "안전 복구 검토", "Review safe recovery")}</>}
              </button>
            </div>
          ) : null}
          {plan.recovery_state === "expired" ? (
            <p className="night-plan-expired">
              <Clock size={14} aria-hidden="true" />
              {tx(language,
                "승인한 수면 마감이 지나 자동 실행을 복구하지 않습니다.",
                "The approved wake deadline has passed, so automatic execution will not resume.")}
            </p>
          ) : null}

          <div className="night-plan-lanes">
            {plan.lanes.map((lane) => (
              <div key={lane.capacity_pool} className="night-plan-lane">
                <div className="night-plan-lane-head">
                  <strong>{capacityPoolLabel(lane.capacity_pool, language)}</strong>
                  <span>{tx(language, "한 번에 1개", "One at a time")}</span>
                </div>
                <ol>
                  {lane.items.map((item, index) => (
                    <li key={item.draft_id} className={`night-plan-item night-plan-item--${item.state}`}>
                      <span className="night-plan-item-order">{index + 1}</span>
                      <ProviderMark provider={item.surface} />
                      <div className="night-plan-item-body">
                        <strong>{item.project}</strong>
                        <span className="night-plan-item-line">{planItemLine(item, language)}</span>
                        {item.waiting_reason !== null ? (
                          <em>
                            {item.waiting_reason}
                            {item.waiting_retry_at !== null
                              ? fill(tx(language, " · {t} 다시 확인", " · Recheck {t}"), { t: futureRelativeTime(item.waiting_retry_at, language) })
                              : ""}
                          </em>
                        ) : null}
                        {item.error !== null ? <em className="is-error">{item.error}</em> : null}
                      </div>
                    </li>
                  ))}
                </ol>
              </div>
            ))}
          </div>
        </>
      ) : null}

      {history.warnings.map((warning) => (
        <p key={warning} className="night-history-warning"><TriangleAlert size={14} aria-hidden="true" />{warning}</p>
      ))}
    </section>
  );
}
