import { describe, expect, test } from "vitest";
import { DRAFTS_KEY, draftKey, draftStore } from "../../src/lib/chatDrafts";

// A stand-in for the page's session storage; `broken` makes every write throw, as a full one does.
function memoryStorage(initial: Record<string, string> = {}, broken = false): Storage {
  const items = new Map(Object.entries(initial));
  return {
    get length() { return items.size; },
    clear: () => items.clear(),
    key: (index: number) => [...items.keys()][index] ?? null,
    getItem: (key: string) => items.get(key) ?? null,
    removeItem: (key: string) => { items.delete(key); },
    setItem: (key: string, value: string) => {
      if (broken) throw new Error("QuotaExceededError");
      items.set(key, value);
    },
  };
}

describe("chat drafts", () => {
  test("each conversation, and the one not created yet, keeps its own draft; an empty one is dropped", () => {
    const storage = memoryStorage();
    const drafts = draftStore(storage);
    drafts.write(draftKey("chat-a"), "내일 아침 svc 먼저 볼 것");
    drafts.write(draftKey("chat-b"), "second\nline");
    drafts.write(draftKey(null), "not sent yet");
    expect(drafts.read("chat-a")).toBe("내일 아침 svc 먼저 볼 것");
    expect(drafts.read("chat-b")).toBe("second\nline");
    expect(drafts.read(draftKey(null))).toBe("not sent yet");
    expect(drafts.read("chat-c")).toBe("");

    drafts.write("chat-a", "");
    expect(drafts.read("chat-a")).toBe("");
    expect(JSON.parse(storage.getItem(DRAFTS_KEY) ?? "")).toEqual({ "chat-b": "second\nline", "": "not sent yet" });
  });

  test("a reload reads back what the storage holds, and nothing from a record that does not read", () => {
    const storage = memoryStorage();
    draftStore(storage).write("chat-a", "kept over a reload");
    expect(draftStore(storage).read("chat-a")).toBe("kept over a reload");

    for (const stored of ["not json", "[\"chat-a\"]", "null", "7", JSON.stringify({ "chat-a": 3, "chat-b": "ok", "chat-c": "" })]) {
      const drafts = draftStore(memoryStorage({ [DRAFTS_KEY]: stored }));
      expect(drafts.read("chat-a"), stored).toBe("");
      expect(drafts.read("chat-c"), stored).toBe("");
    }
    expect(draftStore(memoryStorage({ [DRAFTS_KEY]: JSON.stringify({ "chat-b": "ok" }) })).read("chat-b")).toBe("ok");
  });

  test("without storage, or with one that refuses writes, drafts still hold in memory", () => {
    for (const storage of [null, memoryStorage({}, true)]) {
      const drafts = draftStore(storage);
      drafts.write("chat-a", "typed");
      expect(drafts.read("chat-a")).toBe("typed");
    }
  });
});
