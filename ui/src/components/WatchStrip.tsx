import { memo } from "react";
import { ArrowRight } from "lucide-react";
import type { TamselWatch, WorkItemState } from "../types/records";
import { tx, type Language } from "../lib/i18n";
import { countPhrase } from "../lib/format";
import { OperatorMark } from "./OperatorMark";

const FOCUS_LABELS: Record<WorkItemState, readonly [string, string]> = {
  needs_me: ["지금 확인", "NEEDS YOU"],
  review: ["검토할 결과", "READY TO REVIEW"],
  ready: ["다음 후보", "NEXT CANDIDATE"],
  running: ["진행 중", "IN PROGRESS"],
  waiting: ["대기 중", "WAITING"],
};

export function watchGapText(watch: TamselWatch, language: Language): string {
  const sentences: string[] = [];
  if (watch.unresolved_sessions > 0) {
    sentences.push(countPhrase(watch.unresolved_sessions, language, "{n}개 주의·오류 세션이 작업으로 연결되지 않았습니다.",
      "{n} attention or error session is not represented by Work Items.", "{n} attention or error sessions are not represented by Work Items."));
  }
  if (watch.unknown_sessions > 0) {
    sentences.push(countPhrase(watch.unknown_sessions, language, "{n}개 세션은 작업 중인지 알 수 없습니다.",
      "{n} session's live state is not known.", "{n} sessions' live state is not known."));
  }
  if (watch.warning_count > 0) {
    sentences.push(countPhrase(watch.warning_count, language, "{n}개 컨텍스트 소스 경고가 있습니다.",
      "{n} context source warning needs review.", "{n} context source warnings need review."));
  }
  return sentences.join(" ");
}

interface WatchStripProps {
  watch: TamselWatch;
  language: Language;
  onOpenBoard: () => void;
}

// One line over the chat: what the watch sees across every session, and the way to the board.
export const WatchStrip = memo(function WatchStrip({ watch, language, onOpenBoard }: WatchStripProps) {
  const degraded = watch.state === "degraded";
  const gap = degraded ? watchGapText(watch, language) : "";
  const focus = watch.focus;
  const label = degraded
    ? tx(language, "근거 확인 필요", "EVIDENCE GAP")
    : focus !== null
      ? tx(language, ...(FOCUS_LABELS[focus.state] ?? FOCUS_LABELS.waiting))
      : tx(language, "모든 세션 정상", "ALL CLEAR");

  let body;
  if (focus !== null) {
    const note = focus.human_gate_reason ?? (degraded ? gap : "");
    body = (
      <>
        <p className="watch-focus-line"><strong>{focus.project}</strong> <span>{focus.title}</span></p>
        {note !== "" ? <p className="watch-focus-note" title={note}>{note}</p> : null}
      </>
    );
  } else if (degraded) {
    body = (
      <>
        <p className="watch-focus-line"><strong>{tx(language, "관제 근거를 확인해 주세요", "Check watch evidence")}</strong></p>
        {gap !== "" ? <p className="watch-focus-note" title={gap}>{gap}</p> : null}
      </>
    );
  } else {
    body = (
      <>
        <p className="watch-focus-line"><strong>{tx(language, "Tamsel가 지켜보는 중", "Tamsel is on watch")}</strong></p>
        <p className="watch-focus-note">
          {countPhrase(watch.observed_sessions, language, "{n}개 세션에서 지금 개입할 일은 없습니다.",
            "Nothing needs you across {n} observed session.", "Nothing needs you across {n} observed sessions.")}
        </p>
      </>
    );
  }

  return (
    <section className={`tamsel-watch tamsel-watch--${watch.state}`} aria-label={tx(language, "Tamsel 세션 관제 상태", "Tamsel session watch")}>
      <div className="watch-identity">
        <OperatorMark size={26} active={watch.state === "attention"} className={watch.state === "attention" ? "" : "operator-mark--still"} />
        <div>
          <p className="watch-title">TAMSEL WATCH</p>
          <p className="watch-motto">{tx(language, "흩어진 모든 세션에서, 지금 할 일 하나.", "Every session. One clear next move.")}</p>
        </div>
      </div>
      <dl className="watch-telemetry" aria-label={tx(language, "관제 수치", "Watch telemetry")}>
        <div>
          <dt>{tx(language, "작업 중 세션", "RUNNING SESSIONS")}</dt>
          <dd>{watch.running_sessions}</dd>
        </div>
        <div className={watch.needs_you_items > 0 ? "is-highlighted" : undefined}>
          <dt>{tx(language, "사람 확인 작업", "NEEDS-YOU WORK")}</dt>
          <dd>{watch.needs_you_items}</dd>
        </div>
        <div>
          <dt>{tx(language, "조용한 세션", "QUIET SESSIONS")}</dt>
          <dd>{watch.quiet_sessions}</dd>
        </div>
        {watch.unknown_sessions > 0 ? (
          <div className="is-highlighted">
            <dt>{tx(language, "상태를 알 수 없는 세션", "STATE UNKNOWN")}</dt>
            <dd>{watch.unknown_sessions}</dd>
          </div>
        ) : null}
      </dl>
      <div className="watch-focus">
        <p className="watch-state"><span className="watch-state-dot" aria-hidden="true" />{label}</p>
        {body}
      </div>
      <button type="button" className="watch-board-button" onClick={onOpenBoard}>
        {tx(language, "관제판", "Control board")}
        <ArrowRight size={14} aria-hidden="true" />
      </button>
    </section>
  );
});
