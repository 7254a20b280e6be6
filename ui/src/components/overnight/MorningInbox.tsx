import { useEffect, useRef, useState } from "react";
import { Check, Eye, LoaderCircle, MoonStar, RefreshCw, Sunrise, TriangleAlert } from "lucide-react";
import type { MorningBrief, MorningBriefItem, NightRunDetail } from "../../types/records";
import { loadNightRunDetail } from "../../commands";
import { tx } from "../../lib/i18n";
import {
  attentionReviewOffered, briefCountTiles, itemMainText, itemNightText, itemRefusalText, itemStatusText, itemSuperseded, itemTimeText, reviewOffered,
} from "../../lib/morning";
import { ProviderMark } from "../ProviderMark";
import { EvidencePanel } from "./EvidencePanel";
import { WorkspaceEvidence } from "./WorkspaceEvidence";
import { useOvernightLanguage } from "./language";
import { failureText } from "./useApprovals";

export interface MorningInboxProps {
  brief: MorningBrief | null;
  onMarkReviewed: (item: MorningBriefItem) => Promise<void>;
  onReopen: (item: MorningBriefItem) => Promise<void>;
}

// An item's night and draft: two nights that approved the same draft each have their own item.
const itemKey = (item: MorningBriefItem) => `${item.plan_id} ${item.draft_id}`;

// The latest approved night and the earlier nights it overlapped, item by item, in the order the
// user should look at it.
export function MorningInbox({ brief, onMarkReviewed, onReopen }: MorningInboxProps) {
  const language = useOvernightLanguage();
  const [selected, setSelected] = useState<string | null>(null);
  const [detail, setDetail] = useState<NightRunDetail | null>(null);
  const [loading, setLoading] = useState(false);
  const [detailError, setDetailError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const requests = useRef(0);
  const evidenceRef = useRef<HTMLDivElement | null>(null);

  // On a narrow window the evidence opens below every item; bring its top into view if it is not.
  useEffect(() => {
    const panel = evidenceRef.current;
    if (selected === null || panel === null) return;
    if (panel.getBoundingClientRect().top < window.innerHeight - 80) return;
    const reduced = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    panel.scrollIntoView({ behavior: reduced ? "auto" : "smooth", block: "start" });
  }, [selected]);

  if (brief === null || brief.plan_id === null || brief.items.length === 0) return null;

  // Remembered by key, so a polled brief keeps the open item and its loaded detail.
  const selectedItem = brief.items.find((item) => itemKey(item) === selected) ?? null;

  const toggleEvidence = (item: MorningBriefItem) => {
    if (!item.inspectable || item.task_id === null) return;
    const request = ++requests.current;
    if (selected === itemKey(item)) {
      setSelected(null);
      setDetail(null);
      setDetailError(null);
      setLoading(false);
      return;
    }
    setSelected(itemKey(item));
    setDetail(null);
    setDetailError(null);
    setActionError(null);
    setLoading(true);
    loadNightRunDetail(item.task_id, item.surface, item.thread_id, language)
      .then((loaded) => {
        if (requests.current === request) setDetail(loaded);
      })
      .catch((failure: unknown) => {
        if (requests.current === request) setDetailError(failureText(failure));
      })
      .finally(() => {
        if (requests.current === request) setLoading(false);
      });
  };

  const record = (item: MorningBriefItem, action: (item: MorningBriefItem) => Promise<void>) => {
    setBusy(itemKey(item));
    setActionError(null);
    action(item)
      .catch((failure: unknown) => setActionError(failureText(failure)))
      .finally(() => setBusy(null));
  };

  const offered = reviewOffered(selectedItem, detail !== null, loading, detailError);
  const counts = briefCountTiles(brief, language);

  return (
    <section className="morning-brief-section" aria-labelledby="morning-brief-title">
      <header className="morning-brief-head">
        <div>
          <p className="caption">MORNING INBOX</p>
          <h2 id="morning-brief-title">{tx(language, "밤의 결과, 지금 볼 순서", "Your morning, in the right order")}</h2>
          <p className="morning-brief-headline">{brief.headline}</p>
        </div>
        <dl className="morning-brief-counts" aria-label={tx(language, "아침 판단 요약", "Morning decision summary")}>
          {counts.map((count) => (
            <div key={count.key} className={count.attention ? "is-attention" : undefined}>
              <dt>{count.label}</dt>
              <dd>{count.value}</dd>
            </div>
          ))}
        </dl>
      </header>

      <ol className="morning-brief-items">
        {brief.items.map((item, index) => {
          const isSelected = itemKey(item) === selected;
          const reviewed = item.review_state === "reviewed";
          const main = itemMainText(item);
          const night = itemNightText(item, language);
          const refusals = itemRefusalText(item, language);
          return (
            <li
              key={itemKey(item)}
              className={`morning-brief-item morning-brief-item--${item.verdict} morning-brief-item--${item.review_state}${itemSuperseded(item) ? " is-superseded" : ""}${isSelected ? " is-selected" : ""}`}
            >
              <div className="morning-item-top">
                <span className="morning-item-order">{index + 1}</span>
                <ProviderMark provider={item.surface} />
                <span className="morning-item-status">{itemStatusText(item, language)}</span>
                <span className="morning-item-time">{itemTimeText(item, language)}</span>
              </div>
              <p className="morning-item-project">{item.project}</p>
              {night !== null ? (
                <p className="morning-item-night"><MoonStar size={12} aria-hidden="true" />{night}</p>
              ) : null}
              <h3 className="morning-item-title">{item.title}</h3>
              {main !== null ? <p className={`morning-item-main${item.error !== null ? " is-error" : ""}`}>{main}</p> : null}
              {refusals !== null ? <p className="morning-item-refused">{refusals}</p> : null}
              {item.workspace_evidence !== null ? <WorkspaceEvidence evidence={item.workspace_evidence} expanded={false} /> : null}
              <div className="morning-item-foot">
                <span>{reviewed
                  ? tx(language, "검토한 공급자 근거에 묶여 있음", "Bound to reviewed provider evidence")
                  : item.next_action}</span>
                <span className="morning-item-provenance">{item.provenance_verified
                  ? tx(language, "계약 출처 확인", "Contract provenance verified")
                  : tx(language, "자동 성공 판정 안 함", "Not auto-marked successful")}</span>
              </div>
              <div className="morning-item-actions">
                {item.inspectable ? (
                  <button type="button" className="ghost-button" aria-expanded={isSelected} onClick={() => toggleEvidence(item)}>
                    <Eye size={14} aria-hidden="true" />
                    {isSelected ? tx(language, "근거 접기", "Close evidence") : tx(language, "원본 근거", "Inspect evidence")}
                  </button>
                ) : null}
                {attentionReviewOffered(item) ? (
                  <button type="button" className="ghost-button" disabled={busy === itemKey(item)} onClick={() => record(item, onMarkReviewed)}>
                    <Check size={14} aria-hidden="true" />
                    {tx(language, "확인 완료로 표시", "Mark reviewed")}
                  </button>
                ) : null}
                {reviewed ? (
                  <button type="button" className="ghost-button" disabled={busy === itemKey(item)} onClick={() => record(item, onReopen)}>
                    <RefreshCw size={14} className={busy === itemKey(item) ? "spin" : undefined} aria-hidden="true" />
                    {tx(language, "다시 열기", "Reopen")}
                  </button>
                ) : null}
              </div>
            </li>
          );
        })}
      </ol>

      {selectedItem !== null ? (
        <div className="morning-evidence" ref={evidenceRef}>
          <EvidencePanel detail={detail} loading={loading} error={detailError} />
          <div className="morning-evidence-side">
            {selectedItem.workspace_evidence !== null ? <WorkspaceEvidence evidence={selectedItem.workspace_evidence} expanded /> : null}
            {offered ? (
              <div className="morning-review-action">
                <div>
                  <strong>{selectedItem.review_state === "evidence_changed"
                    ? tx(language, "이전 검토 뒤 근거가 바뀌었습니다", "Evidence changed after your last review")
                    : tx(language, "이 공급자 근거를 모두 확인했나요?", "Have you reviewed all provider evidence?")}</strong>
                  <p>{tx(language,
                    "현재 증거 지문에만 묶입니다. 새 시도나 결과가 생기면 자동으로 다시 열립니다.",
                    "This review is bound only to the current evidence fingerprint. A new attempt or result reopens it automatically.")}</p>
                </div>
                <button
                  type="button"
                  className="primary-button"
                  disabled={busy === itemKey(selectedItem)}
                  onClick={() => record(selectedItem, onMarkReviewed)}
                >
                  {busy === itemKey(selectedItem)
                    ? <><LoaderCircle size={14} className="spin" aria-hidden="true" />{tx(language, "기록 중", "Recording")}</>
                    : <><Check size={14} aria-hidden="true" />{tx(language, "이 근거 검토 완료", "Mark evidence reviewed")}</>}
                </button>
              </div>
            ) : null}
          </div>
        </div>
      ) : null}

      {actionError !== null ? (
        <p className="night-history-warning" role="alert"><TriangleAlert size={14} aria-hidden="true" />{actionError}</p>
      ) : null}

      <p className="morning-brief-trust">
        <Sunrise size={14} aria-hidden="true" />
        {tx(language,
          "최신 승인 계획과 그 밤에 겹친 이전 계획만 공급자 원장에 정확히 대조했습니다. 완료 표시는 결과의 정확성을 대신 증명하지 않습니다.",
          "Only the latest approved plan, and earlier plans that ran the same night, are matched to exact provider records. A completion marker does not prove the result is correct.")}
      </p>
      {brief.warnings.map((warning) => (
        <p key={warning} className="night-history-warning"><TriangleAlert size={14} aria-hidden="true" />{warning}</p>
      ))}
    </section>
  );
}
