import { Clock, LoaderCircle, ShieldCheck, TriangleAlert } from "lucide-react";
import type { MorningBrief, NightPlanHistory as NightPlanHistoryRecord, NightPlanSummary } from "../../types/records";
import { futureRelativeTime, pastRelativeTime } from "../../lib/format";
import { fill, tx } from "../../lib/i18n";
import { capacityPoolLabel } from "../../lib/labels";
import { briefItemOf, planItemLine, planStateText } from "../../lib/morning";
import { ProviderMark } from "../ProviderMark";
import { useOvernightLanguage } from "./language";

export interface NightPlanHistoryProps {
  history: NightPlanHistoryRecord | null;
  // The morning brief, whose item states the plan's lines show where it has the item.
  brief: MorningBrief | null;
  // The plan whose recovery is being prepared; every recovery button waits for it.
  preparingRecovery: string | null;
  onRecover: (planId: string) => void;
  // Why the last recovery asked for could not be prepared, shown in that plan's block.
  recoveryError: { planId: string; text: string } | null;
}

// The plans drawn: the latest, then every earlier one that can still be recovered. A later
// approval does not make a stopped night's unfinished work disappear from view while it can run.
export function shownPlans(history: NightPlanHistoryRecord): NightPlanSummary[] {
  const [latest, ...earlier] = history.plans;
  if (latest === undefined) return [];
  return [latest, ...earlier.filter((plan) => plan.recovery_state === "recoverable")];
}

// The coordinator's latest plan, lane by lane, and the way back into a plan whose coordinator stopped.
// Whether the plan has a block of its own in the panel.
export function planShown(history: NightPlanHistoryRecord | null, planId: string): boolean {
  return history !== null && shownPlans(history).some((plan) => plan.idempotency_key === planId);
}

export function NightPlanHistoryPanel({ history, brief, preparingRecovery, onRecover, recoveryError }: NightPlanHistoryProps) {
  const language = useOvernightLanguage();
  if (history === null) return null;
  const plans = shownPlans(history);
  if (plans.length === 0 && history.warnings.length === 0) return null;
  const [latest] = plans;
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
        {latest !== undefined ? <PlanStateBadge plan={latest} /> : null}
      </header>

      {plans.map((plan, index) => (
        <PlanBlock
          key={plan.idempotency_key}
          plan={plan}
          brief={brief}
          earlier={index > 0}
          preparingRecovery={preparingRecovery}
          onRecover={onRecover}
          recoveryError={recoveryError?.planId === plan.idempotency_key ? recoveryError.text : null}
        />
      ))}

      {history.warnings.map((warning) => (
        <p key={warning} className="night-history-warning"><TriangleAlert size={14} aria-hidden="true" />{warning}</p>
      ))}
    </section>
  );
}

function PlanStateBadge({ plan }: { plan: NightPlanSummary }) {
  const language = useOvernightLanguage();
  return <span className={`night-plan-state night-plan-state--${plan.state}`}>{planStateText(plan.state, language)}</span>;
}

interface PlanBlockProps {
  plan: NightPlanSummary;
  brief: MorningBrief | null;
  // An earlier night than the latest, shown because it can still be recovered.
  earlier: boolean;
  preparingRecovery: string | null;
  onRecover: (planId: string) => void;
  recoveryError: string | null;
}

function PlanBlock({ plan, brief, earlier, preparingRecovery, onRecover, recoveryError }: PlanBlockProps) {
  const language = useOvernightLanguage();
  const preparingThis = preparingRecovery === plan.idempotency_key;
  return (
    <div
      className={`night-plan-block${earlier ? " night-plan-block--earlier" : ""}`}
      aria-label={earlier ? tx(language, "복구할 수 있는 이전 밤", "An earlier night that can be recovered") : undefined}
      role={earlier ? "group" : undefined}
    >
      {earlier ? (
        <header className="night-plan-earlier-head">
          <strong>{fill(tx(language, "이전 밤 · {t} 승인", "Earlier night · approved {t}"), { t: pastRelativeTime(plan.approved_at, language) })}</strong>
          <PlanStateBadge plan={plan} />
        </header>
      ) : null}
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
          <button
            type="button"
            className="primary-button night-plan-recover-button"
            disabled={preparingRecovery !== null}
            onClick={() => onRecover(plan.idempotency_key)}
          >
            {preparingThis
              ? <><LoaderCircle size={14} className="spin" aria-hidden="true" />{tx(language, "증거 확인 중", "Checking evidence")}</>
              : <><ShieldCheck size={14} aria-hidden="true" />{tx(language, "안전 복구 검토", "Review safe recovery")}</>}
          </button>
        </div>
      ) : null}
      {/* Also once a reload took the recovery away: the refusal says why. */}
      {recoveryError !== null ? (
        <p className="approval-inline-error night-plan-recovery-error" role="alert">
          <TriangleAlert size={15} aria-hidden="true" />{recoveryError}
        </p>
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
                    <span className="night-plan-item-line">{planItemLine(item, language, Date.now(), briefItemOf(brief, plan.idempotency_key, item.draft_id))}</span>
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
    </div>
  );
}
