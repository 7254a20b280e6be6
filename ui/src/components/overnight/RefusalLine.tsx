import { RefreshCw, TriangleAlert } from "lucide-react";
import { tx } from "../../lib/i18n";
import { asksForRebuild } from "../../lib/overnight";
import { useOvernightLanguage } from "./language";

export interface RefusalLineProps {
  text: string;
  onRebuild?: () => void;
  rebuildDisabled?: boolean;
}

// An approval refused where the user asked for it. A refusal that asks for a new recommendation
// has the action that builds one beside its text, so the user need not look for it at the top.
export function RefusalLine({ text, onRebuild, rebuildDisabled = false }: RefusalLineProps) {
  const language = useOvernightLanguage();
  const line = <p className="approval-inline-error" role="alert"><TriangleAlert size={15} aria-hidden="true" />{text}</p>;
  if (onRebuild === undefined || !asksForRebuild(text)) return line;
  return (
    <div className="approval-refusal">
      {line}
      <button type="button" className="ghost-button approval-rebuild-button" disabled={rebuildDisabled} onClick={onRebuild}>
        <RefreshCw size={15} aria-hidden="true" />{tx(language, "추천 다시 만들기", "Refresh recommendation")}
      </button>
    </div>
  );
}
