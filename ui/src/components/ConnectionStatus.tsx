import { useEffect, useState } from "react";
import { Check } from "lucide-react";
import type { ProviderConnection } from "../types/records";
import { loadProviderConnections } from "../commands";
import { tx, type Language } from "../lib/i18n";
import { OperatorMark } from "./OperatorMark";

// Shows whether each chat subscription is installed and signed in. Starting a sign-in from
// here comes with the connections panel; until then the rows only report.
export function ConnectionStatus({ language, compact = false }: { language: Language; compact?: boolean }) {
  const [connections, setConnections] = useState<ProviderConnection[]>([]);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let shown = true;
    loadProviderConnections()
      .then((list) => { if (shown) setConnections(list); })
      .catch(() => { /* the panel keeps what it showed */ })
      .finally(() => { if (shown) setLoading(false); });
    return () => { shown = false; };
  }, []);

  return (
    <div className={`provider-connections${compact ? " provider-connections--compact" : ""}`} aria-busy={loading}>
      {connections.map((connection) => {
        const name = connection.provider === "codex_subscription" ? "Codex" : "Claude";
        const description = connection.authenticated
          ? [connection.plan, connection.auth_method, tx(language, "공식 로그인 확인됨", "Official login verified")]
            .filter((part) => part !== null && part !== "").join(" · ")
          : language === "ko"
            ? connection.installed ? "공식 구독 로그인이 필요합니다." : "공식 실행기를 먼저 설치해야 합니다."
            : connection.message;
        return (
          <article key={connection.provider} className={`provider-connection${connection.authenticated ? " is-connected" : ""}`}>
            <span className="connection-mark" aria-hidden="true">
              {connection.provider === "codex_subscription" ? <OperatorMark size={28} /> : <span className="connection-mark-text">CL</span>}
            </span>
            <div className="connection-body">
              <p className="connection-title">
                <strong>{name}</strong>
                <span className="connection-route">{connection.route_label}</span>
                {connection.authenticated ? (
                  <span className="connection-badge"><Check size={12} aria-hidden="true" />{tx(language, "연결됨", "Connected")}</span>
                ) : null}
              </p>
              <p className="connection-description">{description}</p>
            </div>
          </article>
        );
      })}
      {!loading ? (
        <p className="connection-pending-note">
          {tx(language,
            "구독 연결과 다시 확인 버튼은 아직 준비되지 않았습니다. 지금은 터미널에서 codex login 또는 claude auth login을 실행하세요.",
            "Connecting and rechecking from here is not available yet. For now, run codex login or claude auth login in a terminal.")}
        </p>
      ) : null}
    </div>
  );
}
