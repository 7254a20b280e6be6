// The small markdown subset of chat messages: paragraphs, bulleted lists and bold stretches.
// It yields plain text pieces only; the renderer shows them as text, never as markup.

export interface Inline {
  text: string;
  bold: boolean;
}

export type Block =
  | { kind: "paragraph"; lines: Inline[][] }
  | { kind: "list"; items: Inline[][] };

const BLOCK_BREAK = /(?:\r?\n){2,}/;
const LINE_BREAK = /\r?\n/;
const BULLET = /^[-*]\s/;
const BOLD = /\*\*([^*]+)\*\*/g;

export function parseInline(text: string): Inline[] {
  const pieces: Inline[] = [];
  let last = 0;
  for (const match of text.matchAll(BOLD)) {
    const start = match.index ?? 0;
    if (start > last) pieces.push({ text: text.slice(last, start), bold: false });
    pieces.push({ text: match[1], bold: true });
    last = start + match[0].length;
  }
  if (last < text.length) pieces.push({ text: text.slice(last), bold: false });
  return pieces;
}

export function parseMarkdown(content: string): Block[] {
  const blocks: Block[] = [];
  for (const block of content.split(BLOCK_BREAK)) {
    const lines = block.split(LINE_BREAK).filter((line) => line.trim() !== "");
    if (lines.length === 0) continue;
    // A list needs the marker and one white-space character on every line; the marker's
    // own character after it (a tab, a blank) is dropped with it.
    if (lines.every((line) => BULLET.test(line))) {
      blocks.push({ kind: "list", items: lines.map((line) => parseInline(line.slice(2))) });
    } else {
      blocks.push({ kind: "paragraph", lines: lines.map(parseInline) });
    }
  }
  return blocks;
}
