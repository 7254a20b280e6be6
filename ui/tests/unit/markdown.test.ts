import { describe, expect, test } from "vitest";
import { parseMarkdown, type Block } from "../../src/lib/markdown";

const plain = (text: string) => ({ text, bold: false });
const bold = (text: string) => ({ text, bold: true });
const paragraph = (...lines: ReturnType<typeof plain>[][]): Block => ({ kind: "paragraph", lines });

describe("markdown subset", () => {
  test.each<[string, string, Block[]]>([
    ["two bullets are a list", "- a\n- b", [{ kind: "list", items: [[plain("a")], [plain("b")]] }]],
    ["star bullets and a tab after the marker", "* a\n*\tb", [{ kind: "list", items: [[plain("a")], [plain("b")]] }]],
    ["a line without a marker makes a paragraph of two lines", "- a\nb", [paragraph([plain("- a")], [plain("b")])]],
    ["a marker without white space is no bullet", "-a\n-b", [paragraph([plain("-a")], [plain("-b")])]],
    ["blank lines split blocks; runs of them and empty blocks vanish", "one\n\n\n\ntwo\r\n\r\nthree\n\n", [
      paragraph([plain("one")]), paragraph([plain("two")]), paragraph([plain("three")]),
    ]],
    ["empty lines inside a list are dropped", "- a\n \n- b", [{ kind: "list", items: [[plain("a")], [plain("b")]] }]],
    ["a word between two pairs of asterisks is bold", "run **now** please", [paragraph([plain("run "), bold("now"), plain(" please")])]],
    ["a single asterisk inside keeps it plain", "**a*b**", [paragraph([plain("**a*b**")])]],
    ["several bold stretches in a list item", "- **x** and **y**", [{ kind: "list", items: [[bold("x"), plain(" and "), bold("y")]] }]],
    ["an unclosed pair stays plain", "**open", [paragraph([plain("**open")])]],
    ["nothing at all", "\n\n", []],
  ])("%s", (_name, content, expected) => {
    expect(parseMarkdown(content)).toEqual(expected);
  });

  test.each([
    ["raw HTML", "<img src=x onerror=alert(1)><b>hi</b>"],
    ["a script tag", "<script>alert('x')</script>"],
    ["a javascript: link", "[click](javascript:alert(1)) <a href=\"javascript:alert(1)\">a</a>"],
    ["right-to-left text and emoji", "مرحبا بالعالم 👋🏽 שלום 🇰🇷"],
  ])("%s comes back as the same text", (_name, content) => {
    expect(parseMarkdown(content)).toEqual([paragraph([plain(content)])]);
  });

  test("a 200 KB code block stays one paragraph of its lines", () => {
    const line = "    const value = compute(index) * 2; // ``` fenced? no, plain text\t<tag>";
    const lines = Array.from({ length: Math.ceil(200_000 / (line.length + 1)) }, () => line);
    const content = "```ts\n" + lines.join("\n") + "\n```";
    const blocks = parseMarkdown(content);
    expect(blocks).toHaveLength(1);
    expect(blocks[0].kind).toBe("paragraph");
    if (blocks[0].kind === "paragraph") {
      expect(blocks[0].lines).toHaveLength(lines.length + 2);
      expect(blocks[0].lines[1]).toEqual([plain(line)]);
    }
  });
});
