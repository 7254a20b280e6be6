import { Fragment, memo, useMemo } from "react";
import { parseMarkdown, type Inline } from "../lib/markdown";

function Pieces({ pieces }: { pieces: Inline[] }) {
  return (
    <>
      {pieces.map((piece, index) => (piece.bold ? <strong key={index}>{piece.text}</strong> : <Fragment key={index}>{piece.text}</Fragment>))}
    </>
  );
}

// Message text as paragraphs, lists and bold stretches; everything else stays literal text.
// `dir="auto"` lets a right-to-left paragraph run right to left without moving the layout.
export const Markdown = memo(function Markdown({ content }: { content: string }) {
  const blocks = useMemo(() => parseMarkdown(content), [content]);
  return (
    <div className="chat-markdown">
      {blocks.map((block, index) =>
        block.kind === "list" ? (
          <ul key={index}>
            {block.items.map((item, itemIndex) => <li key={itemIndex} dir="auto"><Pieces pieces={item} /></li>)}
          </ul>
        ) : (
          <p key={index} dir="auto">
            {block.lines.map((line, lineIndex) => (
              <Fragment key={lineIndex}>
                {lineIndex > 0 ? <br /> : null}
                <Pieces pieces={line} />
              </Fragment>
            ))}
          </p>
        ),
      )}
    </div>
  );
});
