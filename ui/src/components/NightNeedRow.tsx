import type { WorkItem } from "../types/records";
import { tx, type Language } from "../lib/i18n";
import { shortenPath } from "../lib/format";
import { cardTimeText, sourceStateLabel } from "../lib/labels";
import { ProviderMark } from "./ProviderMark";

// A night's item that needs the user, in the inbox's needs-me section beside the sessions: laid out
// as a session row, with the morning's words for its state and the reason as its note.
export function NightNeedRow({ item, language }: { item: WorkItem; language: Language }) {
  const state = sourceStateLabel(item, language);
  const reason = item.human_gate_reason ?? "";
  return (
    <article className="session-row session-row--attention night-need-row" aria-label={`${item.title}, ${state}`} title={reason || undefined}>
      <span className="status-glyph status-glyph--needs_input" aria-hidden="true" />
      {item.provider !== null ? (
        <ProviderMark provider={item.provider} />
      ) : (
        <span className="provider-mark-wrap"><span className="provider-mark provider-mark--all">ALL</span></span>
      )}
      <div className="session-main">
        <h3 className="session-title" title={item.title}>
          <span className="session-title-text">{item.title}</span>
          <span className="chip chip--night">{tx(language, "밤 작업", "Night run")}</span>
        </h3>
        <p className="session-location">
          <span className="session-repo">{item.project}</span>
          <span className="session-sep" aria-hidden="true">/</span>
          <span className="session-path" title={item.workspace ?? undefined}>{shortenPath(item.workspace, language)}</span>
        </p>
      </div>
      <div className="session-extra">
        {reason !== "" ? <p className="night-need-reason">{reason}</p> : null}
      </div>
      <div className="session-state">
        <strong className="session-status">{state}</strong>
        <span className="session-meta">
          {cardTimeText(item, language)}
        </span>
      </div>
    </article>
  );
}
