import { TriangleAlert } from "lucide-react";
import { tx, type Language } from "../lib/i18n";
import { OperatorMark } from "./OperatorMark";

export function StartupScreen({ language }: { language: Language }) {
  return (
    <main className="startup-state" aria-busy="true">
      <div className="titlebar-drag" data-drag-region="" aria-hidden="true" />
      <OperatorMark size={42} active />
      <p className="startup-title">{tx(language, "Tamsel가 관제실을 여는 중", "Tamsel is opening the watch room")}</p>
      <p className="startup-note">{tx(language, "세션 원본은 읽기 전용으로 유지합니다", "Provider source data stays read-only")}</p>
    </main>
  );
}

export function ErrorScreen({ language, message, onRetry }: { language: Language; message: string; onRetry: () => void }) {
  return (
    <main className="startup-state startup-state--error" role="alert">
      <div className="titlebar-drag" data-drag-region="" aria-hidden="true" />
      <TriangleAlert className="startup-icon" size={28} aria-hidden="true" />
      <p className="startup-title">{tx(language, "로컬 관제판을 불러오지 못했습니다", "The local watch room could not be loaded")}</p>
      <p className="startup-message">{message}</p>
      <button type="button" className="primary-button" onClick={onRetry}>
        {tx(language, "다시 시도", "Try again")}
      </button>
    </main>
  );
}
