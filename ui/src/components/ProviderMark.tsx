import type { Provider } from "../types/records";
import { providerMarkText, providerName } from "../lib/labels";

export function ProviderMark({ provider, withName = false }: { provider: Provider; withName?: boolean }) {
  return (
    <span className={`provider-mark-wrap${withName ? "" : " provider-mark-wrap--alone"}`}>
      <span className={`provider-mark provider-mark--${provider}`} aria-hidden={withName ? "true" : undefined} title={withName ? undefined : providerName(provider)}>
        {providerMarkText(provider)}
      </span>
      {withName ? <span className="provider-mark-name">{providerName(provider)}</span> : null}
    </span>
  );
}
