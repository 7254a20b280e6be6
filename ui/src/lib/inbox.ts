import type { Provider, ProviderSummary, Session, SessionStatus, WorkItem } from "../types/records";
import { locale, type Language } from "./i18n";
import { isNightItem, providerName, sessionDisplayTitle } from "./labels";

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

// The night's work that needs the user, as the board holds it from the morning: a night run is no
// session of the user's, so without these the inbox would say nothing needs the user while the
// morning says it does. Filtered by source and search as the sessions are.
export function nightAttention(
  items: readonly WorkItem[],
  filter: ProviderFilter,
  search: string,
  language: Language,
): WorkItem[] {
  const query = normalizeQuery(search, language);
  return items.filter((item) => {
    if (!isNightItem(item) || item.state !== "needs_me") return false;
    if (filter !== "all" && item.provider !== filter) return false;
    if (query === "") return true;
    const fields = [item.title, item.project, item.workspace, item.provider];
    return fields.some((field) => field !== null && field.toLocaleLowerCase(locale(language)).includes(query));
  });
}

// The sources as the inbox's warning strip tells them: those read with a limit, each with its note,
// and apart from them the tools that are not there at all, which limit nothing that is read.
export interface ConnectorLimits {
  limited: string[];
  missing: string[];
}

export function connectorLimits(providers: readonly ProviderSummary[]): ConnectorLimits {
  const limits: ConnectorLimits = { limited: [], missing: [] };
  for (const provider of providers) {
    const name = providerName(provider.provider);
    const line = provider.message !== null ? `${name}: ${provider.message}` : name;
    if (provider.state === "degraded") limits.limited.push(line);
    else if (provider.state === "missing") limits.missing.push(line);
  }
  return limits;
}
