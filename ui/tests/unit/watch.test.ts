import { describe, expect, test } from "vitest";
import { watchGapText } from "../../src/components/WatchStrip";
import type { TamselWatch } from "../../src/types/records";

function watch(overrides: Partial<TamselWatch>): TamselWatch {
  return {
    observed_sessions: 6, running_sessions: 0, quiet_sessions: 1, unknown_sessions: 0, needs_you_items: 0,
    unresolved_sessions: 0, warning_count: 0, state: "degraded", focus: null, read_only: true, methodology: "m",
    ...overrides,
  };
}

describe("watch gap", () => {
  // Sessions whose state could not be read are said as such, beside the source warning that says why.
  test.each<[Partial<TamselWatch>, string, string]>([
    [{ unknown_sessions: 5, warning_count: 1 },
      "5개 세션은 작업 중인지 알 수 없습니다. 1개 컨텍스트 소스 경고가 있습니다.",
      "5 sessions' live state is not known. 1 context source warning needs review."],
    [{ unknown_sessions: 1 }, "1개 세션은 작업 중인지 알 수 없습니다.", "1 session's live state is not known."],
    [{ warning_count: 2 }, "2개 컨텍스트 소스 경고가 있습니다.", "2 context source warnings need review."],
  ])("%o", (counts, ko, en) => {
    expect(watchGapText(watch(counts), "ko")).toBe(ko);
    expect(watchGapText(watch(counts), "en")).toBe(en);
  });
});
