import type { Provider, Session, SessionStatus } from "../types/records";
import { locale, type Language } from "./i18n";
import { sessionDisplayTitle } from "./labels";

export type ProviderFilter = "all" | Provider;
export type InboxTone = "attention" | "live" | "recent";

export interface InboxGroups {
  attention: Session[];
  live: Session[];
  recent: Session[];
}

export const GROUP_LIMITS: Record<InboxTone, number> = { attention: 6, live: 6, recent: 12 };

export function toneOf(status: SessionStatus): InboxTone {
  if (status === "needs_input" || status === "blocked") return "attention";
  if (status === "running" || status === "waiting") return "live";
  return "recent";
}

export function normalizeQuery(text: string, language: Language): string {
  return text.trim().toLocaleLowerCase(locale(language));
}

function sessionMatches(session: Session, query: string, language: Language): boolean {
  const fields = [
    sessionDisplayTitle(session, language),
    session.repository,
    session.cwd,
    session.branch,
    session.model,
    session.provider,
  ];
  return fields.some((field) => field !== null && field.toLocaleLowerCase(locale(language)).includes(query));
}

export function groupSessions(
  sessions: readonly Session[],
  filter: ProviderFilter,
  search: string,
  language: Language,
): InboxGroups {
  const query = normalizeQuery(search, language);
  const groups: InboxGroups = { attention: [], live: [], recent: [] };
  for (const session of sessions) {
    if (session.archived) continue;
    if (filter !== "all" && session.provider !== filter) continue;
    if (query !== "" && !sessionMatches(session, query, language)) continue;
    groups[toneOf(session.status)].push(session);
  }
  return groups;
}
