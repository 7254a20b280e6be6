import { Languages, Lock, MessagesSquare, MoonStar, PlayCircle, ShieldCheck } from "lucide-react";
import type { ReactNode } from "react";
import type { ChatProvider } from "../types/records";
import { tx, type Language } from "../lib/i18n";
import type { UiPreferences } from "../lib/preferences";
import { ProviderConnections } from "./ProviderConnections";
import { WorkspaceHeading } from "./WorkspaceHeading";

const HOURS = [6, 7, 8, 9] as const;

function Section({ className = "", icon, heading, line, children }: { className?: string; icon: ReactNode; heading: string; line: string; children: ReactNode }) {
  return (
    <section className={`settings-section ${className}`}>
      <header className="settings-section-header">
        <span className="settings-section-icon" aria-hidden="true">{icon}</span>
        <div>
          <h2>{heading}</h2>
          <p>{line}</p>
        </div>
      </header>
      {children}
    </section>
  );
}

interface SettingsViewProps {
  language: Language;
  preferences: UiPreferences;
  onChange: (next: UiPreferences) => void;
  onReplayOnboarding: () => void;
}

export function SettingsView({ language, preferences, onChange, onReplayOnboarding }: SettingsViewProps) {
  const setProvider = (provider: ChatProvider) => onChange({ ...preferences, default_chat_provider: provider });
  return (
    <main className="workspace settings-view">
      <header className="workspace-header">
        <WorkspaceHeading
          caption="TAMSEL · LOCAL CONTROL"
          title={tx(language, "설정", "Settings")}
          lede={tx(language,
            "모델 로그인은 각 공급자의 공식 저장소에 남고, Tamsel는 연결 상태만 확인합니다.",
            "Provider credentials stay in their official stores. Tamsel only verifies the connection.")}
        />
        <div className="settings-trust">
          <ShieldCheck size={16} aria-hidden="true" />
          <div>
            <span className="seal-title">{tx(language, "토큰을 복사하지 않음", "No token copying")}</span>
            <span className="seal-note">{tx(language, "공식 CLI와 OAuth 사용", "Official CLI + OAuth only")}</span>
          </div>
        </div>
      </header>

      <div className="workspace-scroll">
        <div className="settings-layout">
          <Section
            className="settings-section--wide"
            icon={<MessagesSquare size={17} />}
            heading={tx(language, "대화 모델", "Conversation models")}
            line={tx(language, "Codex 또는 Claude 구독으로 Tamsel와 대화합니다.", "Talk to Tamsel through your Codex or Claude subscription.")}
          >
            <ProviderConnections language={language} />
            <div className="settings-row">
              <div>
                <p className="settings-row-title">{tx(language, "기본 대화 경로", "Default conversation route")}</p>
                <p className="settings-row-note">{tx(language, "새 대화를 시작할 때 먼저 선택됩니다.", "Selected first when a new conversation starts.")}</p>
              </div>
              <div className="segmented" role="group" aria-label={tx(language, "기본 대화 경로", "Default conversation route")}>
                {(["codex_subscription", "claude_subscription"] as const).map((provider) => (
                  <button
                    key={provider}
                    type="button"
                    className={preferences.default_chat_provider === provider ? "is-selected" : undefined}
                    aria-pressed={preferences.default_chat_provider === provider}
                    onClick={() => setProvider(provider)}
                  >
                    {provider === "codex_subscription" ? "Codex" : "Claude"}
                  </button>
                ))}
              </div>
            </div>
          </Section>

          <Section
            icon={<Languages size={17} />}
            heading={tx(language, "언어", "Language")}
            line={tx(language, "Tamsel의 화면과 기본 응답 언어를 바꿉니다.", "Change Tamsel's interface and default response language.")}
          >
            <div className="language-choice" role="group" aria-label="Language">
              {([["en", "EN", "English"], ["ko", "KO", "한국어"]] as const).map(([value, code, name]) => (
                <button
                  key={value}
                  type="button"
                  className={preferences.language === value ? "is-selected" : undefined}
                  aria-pressed={preferences.language === value}
                  onClick={() => onChange({ ...preferences, language: value })}
                >
                  <span className="language-code">{code}</span>
                  <span className="language-name">{name}</span>
                  <span className="language-dot" aria-hidden="true">{preferences.language === value ? "●" : "○"}</span>
                </button>
              ))}
            </div>
          </Section>

          <Section
            icon={<MoonStar size={17} />}
            heading={tx(language, "야간 계획", "Overnight planning")}
            line={tx(language, "야간 모드를 켰을 때만 이 시간 예산을 사용합니다.", "This time budget is used only when Overnight mode is active.")}
          >
            <div className="settings-row">
              <div>
                <p className="settings-row-title">{tx(language, "기본 수면 시간", "Default sleep window")}</p>
                <p className="settings-row-note">{tx(language, "일반 질문에는 시간 제한이 없습니다.", "Ordinary questions remain time-unboxed.")}</p>
              </div>
              <div className="segmented" role="group" aria-label={tx(language, "기본 수면 시간", "Default sleep window")}>
                {HOURS.map((hours) => (
                  <button
                    key={hours}
                    type="button"
                    className={preferences.default_overnight_hours === hours ? "is-selected" : undefined}
                    aria-pressed={preferences.default_overnight_hours === hours}
                    onClick={() => onChange({ ...preferences, default_overnight_hours: hours })}
                  >
                    {hours}h
                  </button>
                ))}
              </div>
            </div>
          </Section>

          <Section
            icon={<PlayCircle size={17} />}
            heading={tx(language, "제품 안내", "Product tour")}
            line={tx(language, "첫 설치 안내를 언제든 다시 볼 수 있습니다.", "Replay the interactive first-run guide at any time.")}
          >
            <button type="button" className="replay-onboarding" onClick={onReplayOnboarding}>
              {tx(language, "온보딩 다시 보기", "Replay onboarding")}
            </button>
          </Section>
        </div>

        <footer className="settings-footnote">
          <Lock size={13} aria-hidden="true" />
          {tx(language, "Tamsel는 OAuth 토큰 값을 화면이나 로그로 가져오지 않습니다.", "Tamsel never imports OAuth token values into its UI or logs.")}
        </footer>
      </div>
    </main>
  );
}
