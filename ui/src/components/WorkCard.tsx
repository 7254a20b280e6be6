import { ArrowRight, TriangleAlert } from "lucide-react";
import type { ContextIndex, ProjectContextBrief, WorkItem } from "../types/records";
import { tx, type Language } from "../lib/i18n";
import { countPhrase, shortenPath } from "../lib/format";
import { cardTimeText, humanGateLabel, laneTitle, originLabel, providerName, sourceStateLabel } from "../lib/labels";
import { briefFor, evidenceSummary } from "../lib/board";
import { ProviderMark } from "./ProviderMark";

function ContextBrief({ brief, language }: { brief: ProjectContextBrief; language: Language }) {
  const providers = brief.providers.map(providerName).join(" · ");
  return (
    <details className="project-memory">
      <summary>
        <span className="project-memory-count">
          {countPhrase(brief.excerpt_count, language, "오늘의 대화 {n}개", "{n} conversation excerpt today", "{n} conversation excerpts today")}
        </span>
        <span className="project-memory-providers">
          {providers}
          {brief.truncated ? " · bookends" : ""}
        </span>
      </summary>
      <ol className="memory-excerpts">
        {brief.excerpts.map((excerpt, index) => (
          <li key={index} className={`memory-excerpt memory-excerpt--${excerpt.role}`}>
            <span className="memory-speaker">{excerpt.role === "user" ? tx(language, "나", "You") : "AI"}</span>
            <p className="memory-text">{excerpt.text}</p>
            <span className="memory-provider">{providerName(excerpt.provider)}</span>
          </li>
        ))}
      </ol>
      <p className="project-memory-footer">
        {tx(language,
          "임시 발췌 · 시스템 지시, 도구 기록, 내부 추론 제외",
          "Ephemeral excerpts · system instructions, tool logs, and hidden reasoning excluded")}
      </p>
    </details>
  );
}

export function WorkCard({ item, contextIndex, language }: { item: WorkItem; contextIndex: ContextIndex; language: Language }) {
  const brief = briefFor(item, contextIndex);
  return (
    <article className={`work-card work-card--${item.state}`} aria-label={item.title}>
      <div className="work-card-rail">
        {item.provider !== null ? (
          <ProviderMark provider={item.provider} />
        ) : (
          <span className="provider-mark-wrap"><span className="provider-mark provider-mark--all">ALL</span></span>
        )}
        <span className="rail-line" aria-hidden="true" />
        <span className="rail-origin">{originLabel(item.origin, language)}</span>
        <span className="rail-destination">
          <ArrowRight size={11} aria-hidden="true" className="rail-arrow" />
          <span className="rail-lane">{laneTitle(item.state, language)}</span>
        </span>
      </div>

      <div className="work-card-title-block">
        <p className="work-card-project">{item.project}</p>
        <h3 className="work-card-title">{item.title}</h3>
        {item.workspace !== null ? (
          <p className="work-card-workspace" title={item.workspace}>{shortenPath(item.workspace, language)}</p>
        ) : null}
      </div>

      <div className="work-card-tags">
        {item.provider !== null ? <span className="tag">{providerName(item.provider)}</span> : null}
        <span className="tag tag--state">{sourceStateLabel(item, language)}</span>
        {item.assignee !== null ? <span className="tag">@{item.assignee}</span> : null}
        {item.priority !== null ? <span className="tag">P{item.priority}</span> : null}
      </div>

      {item.human_gate !== null && item.human_gate_reason !== null ? (
        <p className="human-gate-note">
          <TriangleAlert size={13} aria-hidden="true" />
          <span>
            <strong>{humanGateLabel(item.human_gate, language)}</strong> {item.human_gate_reason}
          </span>
        </p>
      ) : null}

      <details className="work-card-evidence">
        <summary>
          {evidenceSummary(item, language)}
        </summary>
        <ul className="evidence-lines">
          {item.evidence.map((line, index) => <li key={index}>{line}</li>)}
        </ul>
        {item.session_ids.length > 0 ? (
          <div className="session-id-chips">
            {item.session_ids.map((id) => <code key={id} className="session-id-chip">{id}</code>)}
          </div>
        ) : null}
      </details>

      {brief !== null ? <ContextBrief brief={brief} language={language} /> : null}

      <footer className="work-card-footer">
        <span>{cardTimeText(item, language)}</span>
        {item.model_override !== null ? <code className="work-card-model">{item.model_override}</code> : null}
      </footer>
    </article>
  );
}
