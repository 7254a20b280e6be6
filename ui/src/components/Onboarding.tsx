import { useState } from "react";
import { Check, Lock, ShieldCheck } from "lucide-react";
import type { WorkspaceOverview } from "../types/records";
import { fill, tx, type Language } from "../lib/i18n";
import type { UiPreferences } from "../lib/preferences";
import tamselPicture from "../assets/tamsel.png";
import { OperatorMark } from "./OperatorMark";
import { ProviderConnections } from "./ProviderConnections";

type Step = 1 | 2 | 3 | 4;
type DemoMode = "ordinary" | "overnight";

interface StepText {
  caption: string;
  heading: readonly [readonly [string, string], readonly [string, string]];
  text: readonly [string, string];
}

const STEPS: Record<Step, StepText> = {
  1: {
    caption: "01 · MEET YOUR OPERATOR",
    heading: [["모든 세션 위에", "한 명의 Tamsel."], ["One Tamsel.", "Every session."]],
    text: [
      "Codex, Claude, Cursor, Grok과 다른 로컬 에이전트의 흔적을 한 문맥으로 읽고, 일반 질문부터 밤새 맡길 일까지 함께 판단합니다.",
      "Tamsel reads the traces left by Codex, Claude, Cursor, Grok, and other local agents as one context—from ordinary questions to overnight work.",
    ],
  },
  2: {
    caption: "02 · CONNECT A MIND",
    heading: [["이미 내고 있는 구독으로", "대화하세요."], ["Talk through subscriptions", "you already have."]],
    text: [
      "연결 버튼은 Codex와 Claude의 공식 OAuth를 엽니다. 토큰은 공식 앱 또는 운영체제 키체인에 남고 Tamsel는 성공 여부만 확인합니다.",
      "Connect opens each provider's official OAuth flow. Credentials remain with the official app or OS keychain; Tamsel only checks whether it worked.",
    ],
  },
  3: {
    caption: "03 · ASK NATURALLY",
    heading: [["평소엔 대화.", "필요할 때만 야간 모드."], ["Chat normally.", "Go overnight when needed."]],
    text: [
      "모든 질문에 수면 시간을 강제하지 않습니다. 밤새 돌릴 일을 물을 때만 세션, 오늘의 기억, 남은 구독량을 함께 읽습니다.",
      "There is no forced sleep timer on ordinary questions. Session history, today's memory, and remaining capacity join the answer only when overnight planning needs them.",
    ],
  },
  4: {
    caption: "04 · YOU KEEP THE SWITCH",
    heading: [["Tamsel는 찾고,", "실행은 당신이 승인합니다."], ["Tamsel finds the work.", "You approve the run."]],
    text: [
      "대화에서는 읽고 추천만 합니다. 밤새 실행, 전송, 삭제처럼 결과를 바꾸는 행동은 관제판에서 범위와 권한을 확인한 다음 시작됩니다.",
      "Chat can inspect and recommend. Overnight execution, sending, deletion, and other consequential actions begin only after you review scope and permissions.",
    ],
  },
};

interface OnboardingProps {
  language: Language;
  overview: WorkspaceOverview;
  preferences: UiPreferences;
  onChange: (next: UiPreferences) => void;
  onComplete: () => void;
}

export function Onboarding({ language, overview, preferences, onChange, onComplete }: OnboardingProps) {
  const [step, setStep] = useState<Step>(1);
  const [demo, setDemo] = useState<DemoMode>("ordinary");
  const text = STEPS[step];
  const heading = language === "ko" ? text.heading[0] : text.heading[1];

  return (
    <div className="onboarding-shell" lang={language}>
      <div className="titlebar-drag" data-drag-region="" aria-hidden="true" />
      <header className="onboarding-topbar">
        <div className="onboarding-brand">
          <OperatorMark size={28} />
          <span className="brand-name">KELDANE</span>
          <span className="brand-caption">FIRST WATCH</span>
        </div>
        <nav className="onboarding-progress" aria-label={tx(language, "온보딩 진행률", "Onboarding progress")}>
          {([1, 2, 3, 4] as const).map((n) => (
            <button
              key={n}
              type="button"
              aria-label={String(n)}
              aria-current={n === step ? "step" : undefined}
              className={n < step ? "is-complete" : n === step ? "is-current" : undefined}
              onClick={() => setStep(n)}
            >
              {n < step ? <Check size={13} aria-hidden="true" /> : n}
            </button>
          ))}
        </nav>
        <button type="button" className="onboarding-skip" onClick={onComplete}>
          {tx(language, "나중에 설정", "Set up later")}
        </button>
      </header>

      <main className={`onboarding-canvas onboarding-canvas--step${step}`}>
        <section className="onboarding-copy">
          <p className="caption">{text.caption}</p>
          <h1>
            {heading[0]}
            <br />
            {heading[1]}
          </h1>
          <p className="onboarding-text">{tx(language, text.text[0], text.text[1])}</p>

          {step === 1 ? (
            <div className="onboarding-language">
              <p>{tx(language, "사용 언어", "Choose your language")}</p>
              <div className="segmented" role="group" aria-label={tx(language, "사용 언어", "Choose your language")}>
                {([["en", "English"], ["ko", "한국어"]] as const).map(([value, name]) => (
                  <button
                    key={value}
                    type="button"
                    className={preferences.language === value ? "is-selected" : undefined}
                    aria-pressed={preferences.language === value}
                    onClick={() => onChange({ ...preferences, language: value })}
                  >
                    {name}
                  </button>
                ))}
              </div>
            </div>
          ) : null}
          {step === 2 ? (
            <p className="onboarding-assurance">
              <ShieldCheck size={15} aria-hidden="true" />
              {tx(language, "API 키를 새로 발급할 필요 없음", "No new API key required")}
            </p>
          ) : null}
          {step === 3 ? (
            <div className="onboarding-demo-switch segmented" role="group">
              {([["ordinary", "일반 질문", "Ordinary question"], ["overnight", "야간 계획", "Overnight plan"]] as const).map(([mode, ko, en]) => (
                <button
                  key={mode}
                  type="button"
                  className={demo === mode ? "is-selected" : undefined}
                  aria-pressed={demo === mode}
                  onClick={() => setDemo(mode)}
                >
                  {tx(language, ko, en)}
                </button>
              ))}
            </div>
          ) : null}
        </section>

        <section className="onboarding-stage">
          {step === 1 ? (
            <figure className="persona-ring">
              <img src={tamselPicture} alt="Tamsel" width={300} height={300} />
              <figcaption className="persona-tag">LOCAL · ON WATCH</figcaption>
            </figure>
          ) : null}
          {step === 2 ? (
            <div className="window-frame">
              <p className="window-frame-caption">{tx(language, "실제 연결 상태", "LIVE CONNECTION STATUS")}</p>
              <ProviderConnections language={language} compact />
            </div>
          ) : null}
          {step === 3 ? <DemoChat language={language} mode={demo} hours={preferences.default_overnight_hours} /> : null}
          {step === 4 ? <TrustPanel language={language} overview={overview} /> : null}
        </section>
      </main>

      <footer className="onboarding-footer">
        <button type="button" className="ghost-button" disabled={step === 1} onClick={() => setStep((step - 1) as Step)}>
          {tx(language, "이전", "Back")}
        </button>
        <span className="onboarding-position">{step} / 4</span>
        {step < 4 ? (
          <button type="button" className="primary-button" onClick={() => setStep((step + 1) as Step)}>
            {tx(language, "계속", "Continue")}
          </button>
        ) : (
          <button type="button" className="primary-button" onClick={onComplete}>
            {tx(language, "Tamsel에게 물어보기", "Ask Tamsel")}
          </button>
        )}
      </footer>
    </div>
  );
}

function DemoChat({ language, mode, hours }: { language: Language; mode: DemoMode; hours: number }) {
  const ordinary = mode === "ordinary";
  return (
    <div className="window-frame">
      <p className="window-frame-caption">TAMSEL · CONVERSATION</p>
      <div className="demo-chat">
        <p className="demo-user">
          {ordinary
            ? tx(language, "지금 이 프로젝트 상황 설명해줘", "Explain where this project stands.")
            : tx(language, "오늘 밤 가장 ROI 높은 일 찾아줘", "Find the highest-ROI work for tonight.")}
        </p>
        <div className="demo-answer">
          <OperatorMark size={26} />
          <div>
            <p className="demo-answer-caption">
              {ordinary
                ? tx(language, "시간 제한 없이 답변", "Answers with no time box")
                : fill(tx(language, "{h}시간 계획 근거 읽음", "{h}h plan evidence inspected"), { h: hours })}
            </p>
            <p className="demo-answer-text">
              {ordinary
                ? tx(language, "최근 세션과 프로젝트 문맥을 묶어 현재 상태를 설명합니다.", "Tamsel joins recent sessions and project context into one answer.")
                : tx(language, "구독량, 재개 가능성, 검증 비용을 비교해 한 개의 계획을 만듭니다.", "Tamsel weighs capacity, resumability, and verification cost into one plan.")}
            </p>
          </div>
        </div>
      </div>
    </div>
  );
}

function TrustPanel({ language, overview }: { language: Language; overview: WorkspaceOverview }) {
  const rows: readonly [string, string, string, string, boolean][] = [
    ["세션 읽기", "Session reading", "자동", "Automatic", false],
    ["계획 추천", "Plan recommendation", "자동", "Automatic", false],
    ["실제 실행", "Actual execution", "승인 필요", "Your approval", true],
  ];
  return (
    <div className="trust-panel">
      <ul className="trust-list">
        {rows.map(([ko, en, valueKo, valueEn, approval]) => (
          <li key={en} className={approval ? "needs-approval" : undefined}>
            <span>{tx(language, ko, en)}</span>
            <span className="trust-value">
              {approval ? <Lock size={12} aria-hidden="true" /> : null}
              {tx(language, valueKo, valueEn)}
            </span>
          </li>
        ))}
      </ul>
      <div className="trust-ready">
        <span className="trust-ring"><OperatorMark size={78} active /></span>
        <p className="trust-ready-title">{tx(language, "첫 관제 준비 완료", "Ready for first watch")}</p>
        <p className="trust-ready-note">
          {fill(tx(language, "{s}개 세션 · {c}개 오늘의 문맥을 발견했습니다.", "Found {s} sessions and {c} contexts from today."), {
            s: overview.snapshot.sessions.length,
            c: overview.context_index.projects.length,
          })}
        </p>
      </div>
    </div>
  );
}
