// The composer's unsent text, one per conversation, kept while the chat view is closed (a visit to
// the board, the overnight view or the inbox unmounts it) and across a reload of the page. The
// page's session storage lives as long as the window and is never written to disk: a draft is the
// user's own words, and the stored conversations are kept private by the core, not by the page.

export const DRAFTS_KEY = "tamsel.chat-drafts.v1";

// The composer of a conversation that does not exist yet; stored ids are never empty.
const NEW_CONVERSATION = "";

export function draftKey(openId: string | null): string {
  return openId ?? NEW_CONVERSATION;
}

export interface DraftStore {
  read(key: string): string;
  write(key: string, text: string): void;
}

function loadAll(storage: Storage | null): Map<string, string> {
  const drafts = new Map<string, string>();
  if (storage === null) return drafts;
  try {
    const record = JSON.parse(storage.getItem(DRAFTS_KEY) ?? "{}") as unknown;
    if (typeof record !== "object" || record === null || Array.isArray(record)) return drafts;
    for (const [key, text] of Object.entries(record)) {
      if (typeof text === "string" && text !== "") drafts.set(key, text);
    }
  } catch {
    // A record that does not read is no draft.
  }
  return drafts;
}

// Memory holds the drafts; the storage, where there is one, only carries them over a reload.
export function draftStore(storage: Storage | null): DraftStore {
  const drafts = loadAll(storage);
  return {
    read: (key) => drafts.get(key) ?? "",
    write(key, text) {
      if (text === "") drafts.delete(key);
      else drafts.set(key, text);
      if (storage === null) return;
      try {
        storage.setItem(DRAFTS_KEY, JSON.stringify(Object.fromEntries(drafts)));
      } catch {
        // Storage full or disabled: the draft still holds until the page is reloaded.
      }
    },
  };
}

function sessionStorageOrNull(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.sessionStorage;
  } catch {
    return null;
  }
}

export const chatDrafts: DraftStore = draftStore(sessionStorageOrNull());
