import type { ChatProvider } from "../types/records";
import type { Language } from "./i18n";

export const PREFERENCES_KEY = "tamsel.preferences.v1";
export const ACTIVE_CHAT_KEY = "tamsel.active-chat.v1";

export interface UiPreferences {
  language: Language;
  default_chat_provider: ChatProvider;
  default_chat_models: Record<string, string>;
  default_chat_efforts: Record<string, string>;
  default_overnight_hours: number;
  onboarding_complete: boolean;
}

export function defaultPreferences(browserLanguage: string | null | undefined): UiPreferences {
  const tag = (browserLanguage ?? "").toLowerCase();
  return {
    language: tag.startsWith("ko") ? "ko" : "en",
    default_chat_provider: "codex_subscription",
    default_chat_models: {},
    default_chat_efforts: {},
    default_overnight_hours: 7,
    onboarding_complete: false,
  };
}

function objectOrEmpty(value: unknown): Record<string, string> {
  if (typeof value === "object" && value !== null && !Array.isArray(value)) {
    return { ...(value as Record<string, string>) };
  }
  return {};
}

// Key by key: a stored value of the wrong kind falls back to that key's default, except the
// language, which is Korean only when stored exactly so.
export function parsePreferences(stored: string | null | undefined, browserLanguage: string | null | undefined): UiPreferences {
  const defaults = defaultPreferences(browserLanguage);
  if (stored === null || stored === undefined || stored === "") return defaults;
  try {
    const record = JSON.parse(stored) as Record<string, unknown> | null;
    if (record === null) return defaults;
    const hours = record.default_overnight_hours;
    return {
      language: record.language === "ko" ? "ko" : "en",
      default_chat_provider:
        record.default_chat_provider === "claude_subscription" ? "claude_subscription" : "codex_subscription",
      default_chat_models: objectOrEmpty(record.default_chat_models),
      default_chat_efforts: objectOrEmpty(record.default_chat_efforts),
      default_overnight_hours: typeof hours === "number" && hours >= 1 && hours <= 16 ? hours : 7,
      onboarding_complete: record.onboarding_complete === true,
    };
  } catch {
    return defaults;
  }
}

export function serializePreferences(preferences: UiPreferences): string {
  return JSON.stringify({
    language: preferences.language,
    default_chat_provider: preferences.default_chat_provider,
    default_chat_models: preferences.default_chat_models,
    default_chat_efforts: preferences.default_chat_efforts,
    default_overnight_hours: preferences.default_overnight_hours,
    onboarding_complete: preferences.onboarding_complete,
  });
}

export function loadPreferences(): UiPreferences {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(PREFERENCES_KEY);
  } catch {
    stored = null;
  }
  return parsePreferences(stored, typeof navigator === "undefined" ? null : navigator.language);
}

export function savePreferences(preferences: UiPreferences): void {
  try {
    window.localStorage.setItem(PREFERENCES_KEY, serializePreferences(preferences));
  } catch {
    // Storage may be full or disabled; the preferences still hold for this run.
  }
}

// The id of the operator conversation the chat view last opened, as plain text.
export function readActiveChat(): string | null {
  try {
    const id = window.localStorage.getItem(ACTIVE_CHAT_KEY);
    return id === null || id === "" ? null : id;
  } catch {
    return null;
  }
}

export function writeActiveChat(id: string | null): void {
  try {
    if (id === null) window.localStorage.removeItem(ACTIVE_CHAT_KEY);
    else window.localStorage.setItem(ACTIVE_CHAT_KEY, id);
  } catch {
    // Without storage the chat simply opens no conversation next time.
  }
}
