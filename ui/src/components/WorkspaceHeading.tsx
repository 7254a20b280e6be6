import { ShieldCheck } from "lucide-react";

// The caption, title and lede at the top of every main view.
export function WorkspaceHeading({ caption, title, lede }: { caption: string; title: string; lede: string }) {
  return (
    <div className="workspace-heading">
      <p className="caption">{caption}</p>
      <h1>{title}</h1>
      <p className="workspace-lede">{lede}</p>
    </div>
  );
}

// The header's promise of what the view will not do.
export function ReadOnlySeal({ title, note }: { title: string; note: string }) {
  return (
    <div className="read-only-seal">
      <ShieldCheck size={16} aria-hidden="true" />
      <div>
        <span className="seal-title">{title}</span>
        <span className="seal-note">{note}</span>
      </div>
    </div>
  );
}
