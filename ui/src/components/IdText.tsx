import { Fragment } from "react";

// An identifier that may wrap only after one of its separators, never inside a run of letters;
// a run longer than the line scrolls instead.
export function IdText({ text }: { text: string }) {
  const parts = text.split(/(?<=[-_:./])/);
  return (
    <code className="id-text">
      {parts.map((part, index) => <Fragment key={index}>{index > 0 ? <wbr /> : null}{part}</Fragment>)}
    </code>
  );
}
