import { useCallback, useEffect, useRef, useState } from "react";
import { AlertTriangle, Check, Copy, ExternalLink, Loader2, RefreshCw, Terminal } from "lucide-react";
import type { ChatProvider, ProviderConnection, ProviderLoginResult } from "../types/records";
import { hasBridge, loadProviderConnections, pollProviderLogin, startProviderLogin } from "../commands";
import { fallbackLoginCommand, previewLoginConnected } from "../preview";
import { tx, type Language } from "../lib/i18n";
import { OperatorMark } from "./OperatorMark";

const POLL_INTERVAL_MS = 1_400;
const PREVIEW_SIGN_IN_MS = 1_100;

function failedLogin(provider: ChatProvider, failure: unknown): ProviderLoginResult {
  let message = "Login could not be started.";
  if (failure instanceof Error && failure.message !== "") message = failure.message;
  else if (typeof failure === "string" && failure !== "") message = failure;
  return { provider, state: "error", message, fallback_command: fallbackLoginCommand(provider), connection: null };
}

// A refused clipboard shows nothing: the command stays visible to copy by hand.
function copyCommand(command: string): void {
  try {
    void navigator.clipboard.writeText(command).catch(() => undefined);
  } catch {
    // No clipboard in this page.
  }
}

function description(connection: ProviderConnection, language: Language): string {
  if (connection.authenticated) {
    return [connection.plan, connection.auth_method, tx(language, "공식 로그인 확인됨", "Official login verified")]
      .filter((part): part is string => part !== null && part !== "")
      .join(" · ");
  }
  if (language === "ko") return connection.installed ? "공식 구독 로그인이 필요합니다." : "공식 실행기를 먼저 설치해야 합니다.";
  return connection.message;
}

// Whether each chat subscription is installed and signed in, and the browser sign-in that
// connects it. Each panel keeps its own list and sign-ins; leaving it ends their polling.
export function ProviderConnections({ language, compact = false }: { language: Language; compact?: boolean }) {
  const [connections, setConnections] = useState<ProviderConnection[]>([]);
  const [loading, setLoading] = useState(true);
  const [logins, setLogins] = useState<Partial<Record<ChatProvider, ProviderLoginResult>>>({});
  const shown = useRef(true);
  const timers = useRef(new Set<number>());

  useEffect(() => {
    shown.current = true;
    const pending = timers.current;
    return () => {
      shown.current = false;
      for (const timer of pending) window.clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const later = useCallback((ms: number, body: () => void) => {
    const timer = window.setTimeout(() => {
      timers.current.delete(timer);
      body();
    }, ms);
    timers.current.add(timer);
  }, []);

  const reload = useCallback(() => {
    setLoading(true);
    loadProviderConnections()
      .then((list) => { if (shown.current) setConnections(list); })
      .catch(() => { /* the rows keep what they showed */ })
      .finally(() => { if (shown.current) setLoading(false); });
  }, []);

  useEffect(reload, [reload]);

  const setLogin = useCallback((result: ProviderLoginResult) => {
    setLogins((current) => ({ ...current, [result.provider]: result }));
  }, []);

  const poll = useCallback((provider: ChatProvider) => {
    pollProviderLogin(provider).then(
      (result) => {
        if (!shown.current) return;
        setLogin(result);
        if (result.state === "waiting") later(POLL_INTERVAL_MS, () => poll(provider));
        else reload();
      },
      (failure: unknown) => { if (shown.current) setLogin(failedLogin(provider, failure)); },
    );
  }, [later, reload, setLogin]);

  const start = useCallback((provider: ChatProvider) => {
    startProviderLogin(provider).then(
      (result) => {
        if (!shown.current) return;
        setLogin(result);
        if (result.state !== "waiting") return;
        if (hasBridge()) {
          poll(provider);
          return;
        }
        // Preview: the browser sign-in "finishes" on its own a moment later.
        later(PREVIEW_SIGN_IN_MS, () => {
          const connected = previewLoginConnected(provider);
          setLogin(connected);
          setConnections((list) => list.map((entry) => (entry.provider === provider && connected.connection !== null ? connected.connection : entry)));
        });
      },
      (failure: unknown) => { if (shown.current) setLogin(failedLogin(provider, failure)); },
    );
  }, [later, poll, setLogin]);

  return (
    <div className={`provider-connections${compact ? " provider-connections--compact" : ""}`} aria-busy={loading}>
      {loading && connections.length === 0 ? (
        <p className="connections-loading" role="status">
          <Loader2 size={14} aria-hidden="true" className="spin-icon" />
          {tx(language, "구독 연결 상태를 확인하는 중입니다…", "Checking your subscription connections…")}
        </p>
      ) : null}
      {connections.map((connection) => {
        const login = logins[connection.provider];
        const waiting = login?.state === "waiting";
        const name = connection.provider === "codex_subscription" ? "Codex" : "Claude";
        return (
          <article key={connection.provider} className={`provider-connection${connection.authenticated ? " is-connected" : ""}`}>
            <div className="connection-main">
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
                <p className="connection-description">{description(connection, language)}</p>
              </div>
              {connection.authenticated ? (
                <button
                  type="button"
                  className={`connection-recheck${loading ? " is-refreshing" : ""}`}
                  aria-label={tx(language, "연결 다시 확인", "Recheck connection")}
                  disabled={loading}
                  onClick={reload}
                >
                  <RefreshCw size={14} aria-hidden="true" className="refresh-icon" />
                  {compact ? null : tx(language, "다시 확인", "Recheck")}
                </button>
              ) : (
                <button
                  type="button"
                  className="connection-connect"
                  disabled={!connection.installed || waiting}
                  onClick={() => start(connection.provider)}
                >
                  {waiting
                    ? <><Loader2 size={14} aria-hidden="true" className="spin-icon" />{tx(language, "대기 중", "Waiting")}</>
                    : <><ExternalLink size={14} aria-hidden="true" />{tx(language, "구독 연결", "Connect subscription")}</>}
                </button>
              )}
            </div>
            {login !== undefined && (login.state === "waiting" || login.state === "error") ? (
              <div className={`login-progress${login.state === "error" ? " is-error" : ""}`} role="status">
                {login.state === "waiting"
                  ? <Loader2 size={14} aria-hidden="true" className="spin-icon" />
                  : <AlertTriangle size={14} aria-hidden="true" />}
                <div>
                  <p className="login-progress-title">
                    {login.state === "waiting"
                      ? tx(language, "브라우저에서 로그인을 완료하세요", "Finish signing in in your browser")
                      : tx(language, "연결을 확인하지 못했습니다", "Connection was not verified")}
                  </p>
                  <p className="login-progress-message">{login.message}</p>
                </div>
              </div>
            ) : null}
            {!connection.authenticated && login !== undefined ? (
              <div className="login-fallback">
                <Terminal size={13} aria-hidden="true" />
                <code>{login.fallback_command}</code>
                <button
                  type="button"
                  className="login-copy"
                  aria-label={tx(language, "명령 복사", "Copy command")}
                  onClick={() => copyCommand(login.fallback_command)}
                >
                  <Copy size={13} aria-hidden="true" />
                </button>
              </div>
            ) : null}
          </article>
        );
      })}
    </div>
  );
}
