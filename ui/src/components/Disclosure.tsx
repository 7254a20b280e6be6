import { TriangleAlert } from "lucide-react";

export function Disclosure({ className, summary, lines }: { className: string; summary: string; lines: readonly string[] }) {
  return (
    <details className={className}>
      <summary>
        <TriangleAlert size={14} aria-hidden="true" />
        {summary}
      </summary>
      <ul>
        {lines.map((line, index) => <li key={index}>{line}</li>)}
      </ul>
    </details>
  );
}
