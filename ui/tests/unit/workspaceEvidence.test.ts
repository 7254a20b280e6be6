import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, test } from "vitest";
import { changePlace, WorkspaceEvidence } from "../../src/components/overnight/WorkspaceEvidence";
import { OvernightLanguage } from "../../src/components/overnight/language";
import type { Language } from "../../src/lib/i18n";
import type { WorkspaceChangeEvidence, WorkspaceFileChange } from "../../src/types/records";

const change = (path: string, before: string | null, after: string | null, kind: string): WorkspaceFileChange => ({
  path, before_status: before, after_status: after, change: kind,
});

function evidence(files: WorkspaceFileChange[], preexisting = 0): WorkspaceChangeEvidence {
  return {
    state: "changed", captured_before: "2026-03-01T22:00:00+00:00", observed_at: "2026-03-02T06:00:00+00:00",
    finalized: true, repository_root: "/w", baseline_head: null, observed_head: null, head_changed: false,
    preexisting_dirty_count: preexisting, observed_dirty_count: 0, changed_files: files,
    attribution: "", warning: null,
  };
}

function rows(shown: WorkspaceChangeEvidence, language: Language): string[] {
  const html = renderToStaticMarkup(
    createElement(OvernightLanguage.Provider, { value: language },
      createElement(WorkspaceEvidence, { evidence: shown, expanded: true })),
  );
  return [...html.matchAll(/<li>(.*?)<\/li>/g)].map((row) => row[1].replace(/<[^>]+>/g, " ").replace(/\s+/g, " ").trim());
}

describe("where a changed path lies", () => {
  test.each([
    [change("a.txt", ".M", null, "lost"), null],
    [change("new.txt", null, "??", "added"), null],
    [change("data/results.csv", "!!", null, "deleted"), "ignored"],
    [change("sub/a.txt", "nested", "nested", "modified"), "nested"],
    [change("sub/new.txt", null, "nested", "added"), "nested"],
    [change("sub/", "nested", null, "deleted"), "nested"],
    [change("sub/.git", "nested", null, "git_removed"), "nested"],
    [change(".git", null, null, "git_changed"), null],
    [change("sub/x.txt", "nested", "??", "modified"), "nested"],
    [change("build/secret.key", "!!", null, "replaced_by_link"), "ignored"],
  ])("%o is %s", (file, place) => {
    expect(changePlace(file)).toBe(place);
  });
});

describe("the evidence rows", () => {
  const files = [
    change("a.txt", ".M", null, "lost"),
    change("data/results.csv", "!!", null, "deleted"),
    change("p/id_rsa", "??", null, "replaced_by_link"),
    change("sub/.git", "nested", null, "git_removed"),
    change("sub/a.txt", "nested", "nested", "modified"),
  ];

  test.each([
    ["ko" as Language, ["변경 유실 a.txt", "삭제 data/results.csv 무시됨", "폴더가 링크로 바뀜 p/id_rsa",
      "Git 폴더 삭제 sub/.git 중첩 저장소", "수정 sub/a.txt 중첩 저장소"]],
    ["en" as Language, ["Change lost a.txt", "Deleted data/results.csv Ignored", "Folder replaced by a link p/id_rsa",
      "Git folder removed sub/.git Nested repository", "Modified sub/a.txt Nested repository"]],
  ])("in %s, ignored and nested paths are marked, and nothing reads restored", (language, expected) => {
    const shown = rows(evidence(files), language);
    expect(shown).toEqual(expected);
    expect(shown.join(" ")).not.toMatch(/원복|Restored/);
  });
});
