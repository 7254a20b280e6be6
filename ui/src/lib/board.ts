import type { ContextIndex, ProjectContextBrief, WorkItem, WorkItemOrigin, WorkItemState } from "../types/records";
import { locale, type Language } from "./i18n";
import { normalizeQuery } from "./inbox";
import { countPhrase } from "./format";

export type OriginFilter = "all" | WorkItemOrigin;

// The first brief that matches by workspace or by project wins, in the index's order.
export function briefFor(item: WorkItem, index: ContextIndex): ProjectContextBrief | null {
  for (const brief of index.projects) {
    if (item.workspace !== null && brief.workspace === item.workspace) return brief;
    if (brief.project === item.project) return brief;
  }
  return null;
}

export function filterItems(
  items: readonly WorkItem[],
  index: ContextIndex,
  origin: OriginFilter,
  search: string,
  language: Language,
): WorkItem[] {
  const query = normalizeQuery(search, language);
  return items.filter((item) => {
    if (origin !== "all" && item.origin !== origin) return false;
    if (query === "") return true;
    const brief = briefFor(item, index);
    const fields = [
      item.title, item.project, item.workspace, item.assignee, item.provider,
      ...(brief?.excerpts.map((excerpt) => excerpt.text) ?? []),
    ];
    return fields.some((field) => field !== null && field.toLocaleLowerCase(locale(language)).includes(query));
  });
}

export function countByState(items: readonly WorkItem[]): Record<WorkItemState, number> {
  const counts: Record<WorkItemState, number> = { needs_me: 0, ready: 0, waiting: 0, running: 0, review: 0 };
  for (const item of items) if (item.state in counts) counts[item.state] += 1;
  return counts;
}

export function evidenceSummary(item: Pick<WorkItem, "evidence" | "session_ids">, language: Language): string {
  const evidence = countPhrase(item.evidence.length, language, "근거 {n}개", "{n} evidence", "{n} evidence");
  const sessions = countPhrase(item.session_ids.length, language, "세션 {n}개", "{n} session", "{n} sessions");
  return `${evidence} · ${sessions}`;
}
