import { ArrowRight, Check, TriangleAlert } from "lucide-react";
import type { AdapterReadiness, ExecutionRoute, HostReadiness, ResourceBudget, RouteCapability } from "../../types/records";
import { fill, tx } from "../../lib/i18n";
import { futureRelativeTime, pastRelativeTime } from "../../lib/format";
import { capacityPoolLabel } from "../../lib/labels";
import { remainingPercent } from "../../lib/overnight";
import { ProviderMark } from "../ProviderMark";
import { useOvernightLanguage } from "./language";

export function BudgetCard({ budget }: { budget: ResourceBudget }) {
  const language = useOvernightLanguage();
  return (
    <article className={`budget-card budget-card--${budget.state}`}>
      <header>
        <ProviderMark provider={budget.provider} withName />
        <span className="budget-plan">{budget.plan ?? tx(language, "현재 구독", "Current plan")}</span>
      </header>
      {budget.windows.length > 0 ? (
        <>
          <ul className="budget-windows">
            {budget.windows.map((window, index) => {
              const remaining = remainingPercent(window);
              return (
                <li key={index}>
                  <div className="budget-window-head">
                    <span>{window.label}</span>
                    <strong>{fill(tx(language, "{n}% 남음", "{n}% left"), { n: Math.round(remaining) })}</strong>
                  </div>
                  <progress
                    className={`budget-meter${remaining <= 10 ? " is-low" : ""}`}
                    max={100}
                    value={remaining}
                    aria-label={`${window.label} ${Math.round(remaining)}%`}
                  />
                  <p className="budget-reset">
                    {window.resets_at !== null
                      ? fill(tx(language, "{t} 초기화", "Resets {t}"), { t: futureRelativeTime(window.resets_at, language) })
                      : tx(language, "초기화 시각 없음", "Reset time unavailable")}
                  </p>
                </li>
              );
            })}
          </ul>
          {budget.message !== null ? <p className="budget-message"><TriangleAlert size={13} aria-hidden="true" />{budget.message}</p> : null}
        </>
      ) : (
        <p className="budget-message">
          <TriangleAlert size={13} aria-hidden="true" />
          {budget.message ?? tx(language, "사용량 창을 확인하지 못했습니다.", "Usage window could not be verified.")}
        </p>
      )}
      <footer>
        <span>{budget.credits ?? budget.source_label}</span>
        <span>{fill(tx(language, "{t} 관측", "Observed {t}"), { t: pastRelativeTime(budget.observed_at, language) })}</span>
      </footer>
    </article>
  );
}

export function HostReadinessPanel({ readiness }: { readiness: HostReadiness }) {
  const language = useOvernightLanguage();
  const warnings = readiness.checks.filter((check) => check.level === "warning").length;
  const levelText = (level: string) =>
    level === "pass" ? tx(language, "확인", "Pass") : level === "warning" ? tx(language, "확인 필요", "Check") : tx(language, "직접 확인", "Manual");
  return (
    <section className={`host-readiness host-readiness--${readiness.state}`} aria-label={tx(language, "밤 실행 호스트 준비 상태", "Overnight host readiness")}>
      <header>
        <div>
          <p className="eyebrow">HOST READINESS</p>
          <h2>{tx(language, "이 컴퓨터, 밤새 버틸 준비", "Is this computer ready for the night?")}</h2>
          <p className="section-note">
            {warnings > 0
              ? language === "ko"
                ? `잠들기 전에 ${warnings}가지만 확인하면 됩니다.`
                : `${warnings} host ${warnings === 1 ? "check" : "checks"} before sleep.`
              : tx(language, "전원과 실행 지속 조건이 준비되어 있습니다.", "Power and run-continuity conditions are ready.")}
          </p>
        </div>
        <span className={`readiness-badge${warnings > 0 ? " readiness-badge--warning" : ""}`}>
          {warnings > 0 ? <TriangleAlert size={14} aria-hidden="true" /> : <Check size={14} aria-hidden="true" />}
          {warnings > 0
            ? language === "ko" ? `${warnings}개 확인` : `${warnings} ${warnings === 1 ? "check" : "checks"}`
            : tx(language, "준비됨", "Ready")}
        </span>
      </header>
      <ul className="host-readiness-checks">
        {readiness.checks.map((check, index) => (
          <li key={`${index}:${check.key}`} className={`host-readiness-check--${check.level}`}>
            <div className="host-check-head">
              <strong>{check.label}</strong>
              <span className="host-check-level">{levelText(check.level)}</span>
            </div>
            <p>{check.message}</p>
            {check.action !== null ? <p className="host-check-action">{check.action}</p> : null}
          </li>
        ))}
      </ul>
    </section>
  );
}

const CAPABILITIES: Record<RouteCapability, readonly [string, string]> = {
  resume_session: ["세션 재개", "Resume session"],
  goal_loop: ["목표 루프", "Goal loop"],
  mcp: ["MCP", "MCP"],
  cross_session_memory: ["세션 기억", "Cross-session memory"],
  native_sandbox: ["네이티브 샌드박스", "Native sandbox"],
};

const READINESS: Record<AdapterReadiness, readonly [string, string]> = {
  contract_ready: ["연결 계약 확정", "Contract ready"],
  guardrail_required: ["권한 설계 필요", "Guardrail needed"],
  observe_only: ["관측만", "Observe only"],
};

export function RouteCard({ route }: { route: ExecutionRoute }) {
  const language = useOvernightLanguage();
  const stateText = route.state === "ready"
    ? tx(language, "사용 가능", "Available")
    : route.state === "degraded" ? tx(language, "확인 필요", "Check") : tx(language, "사용 불가", "Unavailable");
  const readiness = READINESS[route.adapter_readiness];
  const limits = [
    ...(route.message !== null ? [route.message] : []),
    ...route.limitations,
    ...route.dispatch_guardrails,
  ];
  return (
    <article className={`route-card route-card--${route.state}`}>
      <header>
        <span className="route-marks">
          <ProviderMark provider={route.surface} withName />
          {route.model_provider !== null && route.model_provider !== route.surface ? (
            <>
              <ArrowRight size={13} aria-label="→" />
              <ProviderMark provider={route.model_provider} withName />
            </>
          ) : null}
        </span>
        <span className={`route-state route-state--${route.state}`}>{stateText}</span>
      </header>
      <p className="route-runtime">{route.runtime}</p>
      <dl className="route-facts">
        <div><dt>{tx(language, "모델", "Model")}</dt><dd>{route.model ?? tx(language, "현재 기본 모델", "Current default model")}</dd></div>
        {route.executor_profile !== null ? (
          <div><dt>{tx(language, "작업자", "Worker")}</dt><dd><code>{route.executor_profile}</code></dd></div>
        ) : null}
        <div><dt>{tx(language, "차감", "Uses")}</dt><dd>{capacityPoolLabel(route.capacity_pool, language)}</dd></div>
      </dl>
      <ul className="route-capabilities">
        {route.capabilities.map((capability) => {
          const pair = CAPABILITIES[capability];
          return pair === undefined ? null : <li key={capability} className="plan-tag plan-tag--still">{tx(language, pair[0], pair[1])}</li>;
        })}
      </ul>
      <div className={`route-dispatch route-dispatch--${route.adapter_readiness}`}>
        <strong>{readiness === undefined ? route.adapter_readiness : tx(language, readiness[0], readiness[1])}</strong>
        <span>{route.dispatch_interface}</span>
        {route.receipt_source !== null ? (
          <span>{tx(language, "결과 근거", "Receipt source")} · {route.receipt_source}</span>
        ) : null}
      </div>
      {limits.length > 0 ? (
        <details className="route-limits">
          <summary>{tx(language, "경로 제약", "Route limits")} {language === "ko" ? `${limits.length}개` : limits.length}</summary>
          <ul>{limits.map((line, index) => <li key={index}>{line}</li>)}</ul>
        </details>
      ) : null}
    </article>
  );
}
