import { GitCommitHorizontal } from "lucide-react";
import type { WorkspaceChangeEvidence, WorkspaceFileChange } from "../../types/records";
import { fill, tx } from "../../lib/i18n";
import { changeText, evidenceStateText, visibleChanges } from "../../lib/morning";
import { useOvernightLanguage } from "./language";

// Where a changed path lies when it is not a file Git tracks or lists as untracked: an ignored file
// ("!!") or a file or Git folder of a repository inside the workspace ("nested").
export function changePlace(file: WorkspaceFileChange): "ignored" | "nested" | null {
  const statuses = [file.before_status, file.after_status];
  if (statuses.includes("!!")) return "ignored";
  if (statuses.includes("nested")) return "nested";
  return null;
}

const PLACES = { ignored: ["무시됨", "Ignored"], nested: ["중첩 저장소", "Nested repository"] } as const;

// What changed in the workspace between the run's two Git observations.
export function WorkspaceEvidence({ evidence, expanded }: { evidence: WorkspaceChangeEvidence; expanded: boolean }) {
  const language = useOvernightLanguage();
  const { shown, more } = visibleChanges(evidence, expanded);
  return (
    <div
      className={`workspace-evidence workspace-evidence--${evidence.state}${expanded ? " is-expanded" : ""}`}
      title={evidence.attribution}
    >
      <div className="workspace-evidence-head">
        <span className="caption">WORKSPACE</span>
        <strong>{evidenceStateText(evidence.state, language)}</strong>
        {evidence.head_changed ? (
          <span className="workspace-evidence-commit"><GitCommitHorizontal size={13} aria-hidden="true" />{tx(language, "새 commit", "New commit")}</span>
        ) : null}
        <span className={evidence.finalized ? "workspace-evidence-final" : "workspace-evidence-interim"}>
          {evidence.finalized ? tx(language, "최종 관측", "Final observation") : tx(language, "중간 관측", "Interim observation")}
        </span>
      </div>
      {shown.length > 0 ? (
        <ul className="workspace-evidence-files">
          {shown.map((file) => {
            const place = changePlace(file);
            return (
              <li key={file.path}>
                <span className={`workspace-change workspace-change--${file.change}`}>{changeText(file.change, language)}</span>
                <code>{file.path}</code>
                {place !== null ? (
                  <span className={`workspace-change-place workspace-change-place--${place}`}>
                    {tx(language, PLACES[place][0], PLACES[place][1])}
                  </span>
                ) : null}
              </li>
            );
          })}
          {more > 0 ? <li className="workspace-evidence-more">{fill(tx(language, "외 {k}개", "{k} more"), { k: more })}</li> : null}
        </ul>
      ) : null}
      {expanded ? (
        <div className="workspace-evidence-foot">
          <span>{evidence.attribution}</span>
          {evidence.preexisting_dirty_count > 0 ? (
            <span>{fill(tx(language, "실행 전 변경 {n}개는 기준선에서 분리", "{n} pre-existing changes kept outside the baseline"),
              { n: evidence.preexisting_dirty_count })}</span>
          ) : null}
          {evidence.warning !== null ? <span className="workspace-evidence-warning">{evidence.warning}</span> : null}
        </div>
      ) : null}
    </div>
  );
}
