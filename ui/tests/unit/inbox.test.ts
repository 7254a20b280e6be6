import { describe, expect, test } from "vitest";
import { connectorLimits } from "../../src/lib/inbox";
import type { ProviderSummary } from "../../src/types/records";

function provider(overrides: Partial<ProviderSummary>): ProviderSummary {
  return { provider: "codex", state: "ready", installed: true, session_count: 0, source_label: "test", message: null, ...overrides };
}

describe("connector limits", () => {
  // Four tools not installed and one read with a limit: the limit is one, the missing four apart.
  test("a tool that is not installed is no limited connector, and is said apart", () => {
    const limits = connectorLimits([
      provider({ provider: "codex", state: "degraded", message: "Codex 로그 저장소(logs_2.sqlite)를 읽지 못했습니다" }),
      provider({ provider: "grok", state: "missing", installed: false, message: "Grok 세션 폴더를 찾지 못했습니다." }),
      provider({ provider: "claude" }),
      provider({ provider: "cursor", state: "missing", installed: false, message: "Cursor 저장소를 찾지 못했습니다." }),
      provider({ provider: "hermes", state: "missing", installed: false, message: null }),
      provider({ provider: "openclaw", state: "missing", installed: false, message: "OpenClaw를 찾지 못했습니다." }),
    ]);
    expect(limits.limited).toEqual(["Codex: Codex 로그 저장소(logs_2.sqlite)를 읽지 못했습니다"]);
    expect(limits.missing).toHaveLength(4);
    expect(limits.missing[0]).toBe("Grok: Grok 세션 폴더를 찾지 못했습니다.");
    expect(limits.missing[2]).toBe("Hermes");
  });

  test("every source ready says nothing", () => {
    expect(connectorLimits([provider({}), provider({ provider: "claude" })])).toEqual({ limited: [], missing: [] });
  });
});
