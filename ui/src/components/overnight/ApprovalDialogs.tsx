import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { Check, Clock, Database, LoaderCircle, MoonStar, RefreshCw, ShieldCheck, TriangleAlert } from "lucide-react";
import type {
  ApprovalChallenge, CapacityPool, HostReadiness, NightPlanResumeChallenge, PortfolioApprovalChallenge, Provider,
} from "../../types/records";
import { fill, tx, type Language } from "../../lib/i18n";
import { hourDuration, shortenPath } from "../../lib/format";
import { capacityPoolLabel } from "../../lib/labels";
import { hoursNumber, phraseMatches, waitText } from "../../lib/overnight";
import { ProviderMark } from "../ProviderMark";
import { useOvernightLanguage } from "./language";

type Effect = { kind: "check" | "warning" | "clock" | "database"; text: string };

const EFFECT_ICONS = { check: Check, warning: TriangleAlert, clock: Clock, database: Database };

// Seconds left until the challenge expires, counted down once a second while the dialog is open.
function useSecondsLeft(expiresAt: string): number | null {
  const deadline = Date.parse(expiresAt);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  return Number.isNaN(deadline) ? null : Math.max(0, Math.ceil((deadline - now) / 1000));
}

function ExpiryLine({ expiresAt, language }: { expiresAt: string; language: Language }) {
  const left = useSecondsLeft(expiresAt);
  if (left === null) return null;
  if (left === 0) {
    return (
      <p className="approval-expiry approval-expiry--passed" role="status">
        <Clock size={13} aria-hidden="true" />
        {tx(language, "확인 시간이 지났습니다. 취소하고 다시 승인을 준비해 주세요.", "This approval has expired. Cancel and prepare it again.")}
      </p>
    );
  }
  const clock = `${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}`;
  return (
    <p className="approval-expiry">
      <Clock size={13} aria-hidden="true" />
      {fill(tx(language, "{t} 안에 확인해야 합니다", "Confirm within {t}"), { t: clock })}
    </p>
  );
}

interface FrameProps {
  className?: string;
  titleId: string;
  mark: ReactNode;
  eyebrow: string;
  title: string;
  children?: ReactNode;
  effects: readonly Effect[];
  // The texts around the phrase to type; the run dialogs' own when absent.
  promptBefore?: string;
  promptAfter?: string;
  challenge: { confirmation_phrase: string; expires_at: string; warning: string };
  typed: string;
  onType: (text: string) => void;
  error: string | null;
  running: boolean;
  confirmText: ReactNode;
  onCancel: () => void;
  onConfirm: () => void;
  language: Language;
  // The core refused the confirm and spent the challenge: confirm stays off, and the dialog offers
  // the ways on instead of a second confirm that could only be refused again.
  refused?: boolean;
  onRebuild?: () => void;
}

function ApprovalFrame(props: FrameProps) {
  const inputRef = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    inputRef.current?.focus();
  }, []);
  const { language, challenge, refused = false } = props;
  const matches = phraseMatches(props.typed, challenge.confirmation_phrase);
  const canConfirm = matches && !props.running && !refused;
  // Enter confirms, as the button would; a Hangul syllable still being composed is not an Enter.
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
    event.preventDefault();
    if (canConfirm) props.onConfirm();
  };
  return (
    <div className="approval-backdrop">
      <div className={`approval-dialog${props.className ? ` ${props.className}` : ""}`} role="dialog" aria-modal="true" aria-labelledby={props.titleId}>
        <header className="approval-head">
          <span className="approval-mark">{props.mark}</span>
          <div>
            <p className="eyebrow">{props.eyebrow}</p>
            <h2 id={props.titleId}>{props.title}</h2>
          </div>
        </header>
        {/* What will happen scrolls on its own, so the phrase and the buttons stay in view together. */}
        <div className="approval-body">
          {props.children}
          <ul className="approval-effects">
            {props.effects.map((effect, index) => {
              const Icon = EFFECT_ICONS[effect.kind];
              return (
                <li key={index} className={`approval-effect approval-effect--${effect.kind}`}>
                  <Icon size={14} aria-hidden="true" />
                  <span>{effect.text}</span>
                </li>
              );
            })}
          </ul>
        </div>
        <div className="approval-act">
          <label className="approval-phrase">
            <span>
              {props.promptBefore ?? tx(language, "실행하려면", "Type")} <code>{challenge.confirmation_phrase}</code>{" "}
              {props.promptAfter ?? tx(language, "입력", "to authorize")}
            </span>
            <input
              ref={inputRef}
              type="text"
              value={props.typed}
              onChange={(event) => props.onType(event.target.value)}
              onKeyDown={onKeyDown}
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              spellCheck={false}
              disabled={props.running || refused}
            />
          </label>
          {refused ? null : <ExpiryLine expiresAt={challenge.expires_at} language={language} />}
          <p className="approval-warning">{challenge.warning}</p>
          {props.error !== null ? (
            <p className="approval-error" role="alert"><TriangleAlert size={14} aria-hidden="true" />{props.error}</p>
          ) : null}
          <footer className="approval-footer">
            <button type="button" className="ghost-button approval-cancel" onClick={props.onCancel} disabled={props.running}>
              {refused ? tx(language, "닫기", "Close") : tx(language, "취소", "Cancel")}
            </button>
            {refused && props.onRebuild !== undefined ? (
              <button type="button" className="primary-button approval-rebuild" onClick={props.onRebuild}>
                <RefreshCw size={14} aria-hidden="true" />{tx(language, "추천 다시 만들기", "Refresh recommendation")}
              </button>
            ) : null}
            <button type="button" className="primary-button approval-confirm" onClick={props.onConfirm} disabled={!canConfirm}>
              {props.confirmText}
            </button>
          </footer>
        </div>
      </div>
    </div>
  );
}

interface DispatchDialogCommon {
  typed: string;
  onType: (text: string) => void;
  error: string | null;
  running: boolean;
  onCancel: () => void;
  onConfirm: () => void;
  refused?: boolean;
  onRebuild?: () => void;
}

const SURFACE_LINES: Partial<Record<Provider, readonly (readonly [string, string])[]>> = {
  codex: [
    ["승인한 기존 Codex 작업만 재개", "Resume only the approved existing Codex task"],
    ["단일 writable root · 네트워크 차단", "One writable root · network disabled"],
  ],
  claude: [
    ["기존 Claude 세션은 보존하고 격리 fork", "Preserve the Claude source session and use an isolated fork"],
    ["작업공간 중심 sandbox · 네트워크와 MCP 차단", "Workspace sandbox · network and MCP disabled"],
  ],
};

const HERMES_LINES: readonly (readonly [string, string])[] = [
  ["전용 Hermes 보드만 사용", "Use only the dedicated Hermes board"],
  ["최대 한 작업자·계약된 시간과 턴만 허용", "One worker maximum · bounded time and turns"],
];

export interface DispatchApprovalDialogProps extends DispatchDialogCommon {
  challenge: ApprovalChallenge;
  surface: Provider | null;
  capacityPool: CapacityPool | null;
}

export function DispatchApprovalDialog({ challenge, surface, capacityPool, ...common }: DispatchApprovalDialogProps) {
  const language = useOvernightLanguage();
  const lines = (surface !== null ? SURFACE_LINES[surface] : undefined) ?? HERMES_LINES;
  const pool = capacityPool !== null ? capacityPoolLabel(capacityPool, language) : tx(language, "연결된 구독", "the connected subscription");
  const effects: Effect[] = [
    ...lines.map((pair) => ({ kind: "check" as const, text: tx(language, pair[0], pair[1]) })),
    // Korean writes the particle against the pool's name, with no space before it.
    { kind: "warning", text: tx(language, `프로젝트 파일이 바뀌고 ${pool}이 사용될 수 있음`, `Project files may change and ${pool} may be used`) },
  ];
  return (
    <ApprovalFrame
      titleId="approval-title"
      mark={<MoonStar size={18} aria-hidden="true" />}
      eyebrow="ONE-TIME APPROVAL"
      title={tx(language, "이 작업 하나를 시작할까요?", "Start this one run?")}
      effects={effects}
      challenge={challenge}
      confirmText={common.running
        ? <><LoaderCircle size={14} className="spin" aria-hidden="true" />{tx(language, "계약 재확인 후 시작 중", "Rechecking contract and starting")}</>
        : <><MoonStar size={14} aria-hidden="true" />{tx(language, "승인하고 1개 시작", "Approve and start one")}</>}
      language={language}
      {...common}
    >
      <div className="approval-summary">
        <strong>{challenge.project}</strong>
        <p>{challenge.goal}</p>
        <code title={challenge.workspace}>{shortenPath(challenge.workspace, language)}</code>
      </div>
    </ApprovalFrame>
  );
}

export interface PortfolioApprovalDialogProps extends DispatchDialogCommon {
  challenge: PortfolioApprovalChallenge;
  hostReadiness: HostReadiness | null;
}

function countLine(language: Language, n: number, ko: string, one: string, many: string): string {
  return fill(language === "ko" ? ko : n === 1 ? one : many, { n });
}

export function PortfolioApprovalDialog({ challenge, hostReadiness, ...common }: PortfolioApprovalDialogProps) {
  const language = useOvernightLanguage();
  const resets = challenge.items.filter((item) => item.wait_reasons.includes("capacity_reset")).length;
  const dependents = challenge.items.filter((item) =>
    item.wait_reasons.includes("capacity_pool") || item.wait_reasons.includes("workspace")).length;
  const effects: Effect[] = [
    { kind: "check", text: tx(language, "표시된 프로젝트·제공자·순서·작업공간만 예약", "Schedule only the projects, providers, order, and workspaces shown") },
    { kind: "check", text: tx(language, "같은 구독·작업공간별 한 작업씩 · 종료 근거 뒤 다음 작업 점검", "One run per shared pool or workspace · verify completion before the next") },
    { kind: "warning", text: tx(language, "프로젝트 파일이 바뀌고 연결된 구독이 사용될 수 있음", "Project files may change and connected subscriptions may be used") },
  ];
  if (resets > 0) {
    effects.push({ kind: "clock", text: countLine(language, resets,
      "구독 초기화 후보 {n}개는 해당 시각에 용량을 다시 확인한 뒤 시작",
      "{n} reset-gated run will recheck capacity at start time",
      "{n} reset-gated runs will recheck capacity at start time") });
  }
  if (dependents > 0) {
    effects.push({ kind: "clock", text: countLine(language, dependents,
      "선행 작업·공간 대기 {n}개는 종료 근거와 작업공간 상태를 확인한 뒤 시작",
      "{n} dependency-gated run will verify completion and workspace state before starting",
      "{n} dependency-gated runs will verify completion and workspace state before starting") });
  }
  for (const check of hostReadiness?.checks ?? []) {
    if (check.level === "warning") effects.push({ kind: "warning", text: `${check.label}: ${check.action ?? check.message}` });
  }
  const n = challenge.items.length;
  return (
    <ApprovalFrame
      className="portfolio-approval-dialog"
      titleId="portfolio-approval-title"
      mark={<MoonStar size={18} aria-hidden="true" />}
      eyebrow="ONE NIGHT · ONE APPROVAL"
      title={tx(language, "이 밤 포트폴리오를 시작할까요?", "Start this exact night plan?")}
      effects={effects}
      challenge={challenge}
      confirmText={common.running
        ? <><LoaderCircle size={14} className="spin" aria-hidden="true" />{tx(language, "각 계약 재확인 중", "Rechecking every contract")}</>
        : <><MoonStar size={14} aria-hidden="true" />{fill(tx(language, "승인하고 {n}개 예약", "Approve and schedule {n}"), { n })}</>}
      language={language}
      {...common}
    >
      <ol className="portfolio-approval-list">
        {challenge.items.map((item, index) => (
          <li key={item.draft_id}>
            <span className="portfolio-item-order">{index + 1}</span>
            <ProviderMark provider={item.surface} />
            <div>
              <strong>{item.project}</strong>
              <p>{item.goal}</p>
              <p className="portfolio-item-line" title={item.workspace}>
                {capacityPoolLabel(item.capacity_pool, language)}
                {" · "}
                {fill(tx(language, "최대 {h}시간", "{h}h max"), { h: hoursNumber(item.time_budget_hours) })}
                {" · "}
                {item.starts_after_hours > 0
                  ? fill(tx(language, "약 {d} 뒤 · {w}", "In about {d} · {w}"), {
                    d: hourDuration(item.starts_after_hours, language), w: waitText(item.wait_reasons, language),
                  })
                  : tx(language, "바로 시작", "Start now")}
                {" · "}
                {shortenPath(item.workspace, language)}
              </p>
            </div>
          </li>
        ))}
      </ol>
    </ApprovalFrame>
  );
}

const RECOVERY_STATES: Record<string, string> = {
  pending: "예약",
  starting: "시작 확인",
  running: "실행 중",
  completed: "완료",
  blocked: "차단",
  uncertain: "불확실",
  skipped_deadline: "마감으로 건너뜀",
  skipped_uncertain: "앞 작업 불확실",
};

export interface RecoveryApprovalDialogProps extends DispatchDialogCommon {
  challenge: NightPlanResumeChallenge;
}

// Korean in both interface languages.
export function RecoveryApprovalDialog({ challenge, ...common }: RecoveryApprovalDialogProps) {
  return (
    <ApprovalFrame
      className="recovery-approval-dialog"
      titleId="recovery-approval-title"
      mark={<ShieldCheck size={18} aria-hidden="true" />}
      eyebrow="EVIDENCE-FIRST RECOVERY"
      title="멈춘 밤 계획을 안전하게 복구할까요?"
      effects={[
        { kind: "check", text: "처음 승인한 프로젝트·순서·시간·권한 그대로" },
        { kind: "database", text: "Hermes·Codex·Claude의 정확한 계약 지문부터 대조" },
        { kind: "warning", text: "시작 여부가 불확실하면 재시도 없이 해당 lane 중단" },
      ]}
      promptBefore="복구하려면"
      challenge={challenge}
      confirmText={common.running
        ? <><LoaderCircle size={14} className="spin" aria-hidden="true" />공급자 증거 대조 중</>
        : <><ShieldCheck size={14} aria-hidden="true" />원래 일정만 복구</>}
      language="ko"
      {...common}
    >
      <ol className="recovery-approval-list">
        {challenge.items.map((item, index) => (
          <li key={item.draft_id}>
            <span className="portfolio-item-order">{index + 1}</span>
            <ProviderMark provider={item.surface} />
            <strong>{item.project}</strong>
            <span className="plan-tag plan-tag--still">{RECOVERY_STATES[item.state] ?? item.state}</span>
          </li>
        ))}
      </ol>
    </ApprovalFrame>
  );
}
