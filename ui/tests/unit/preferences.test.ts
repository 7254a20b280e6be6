import { describe, expect, test } from "vitest";
import { parsePreferences, serializePreferences, type UiPreferences } from "../../src/lib/preferences";

const DEFAULTS_EN: UiPreferences = {
  language: "en",
  default_chat_provider: "codex_subscription",
  default_chat_models: {},
  default_chat_efforts: {},
  default_overnight_hours: 7,
  onboarding_complete: false,
};

describe("reading stored preferences", () => {
  test.each<[string, string | null, string | undefined, Partial<UiPreferences>]>([
    ["nothing stored, Korean browser", null, "ko-KR", { language: "ko" }],
    ["nothing stored, upper-case Korean tag", null, "KO", { language: "ko" }],
    ["nothing stored, no browser language", null, undefined, {}],
    ["empty text", "", "ko", { language: "ko" }],
    ["not JSON", "{language:", "ko-KR", { language: "ko" }],
    ["JSON null", "null", "ko", { language: "ko" }],
    ["only a French language", '{"language":"fr"}', "ko-KR", {}],
    ["no language key in a Korean browser", '{"onboarding_complete":true}', "ko-KR", { onboarding_complete: true }],
    ["Korean language", '{"language":"ko"}', "en-US", { language: "ko" }],
    ["Claude route", '{"default_chat_provider":"claude_subscription"}', "en", { default_chat_provider: "claude_subscription" }],
    ["unknown route", '{"default_chat_provider":"claude"}', "en", {}],
    ["hours 0", '{"default_overnight_hours":0}', "en", {}],
    ["hours 16.5", '{"default_overnight_hours":16.5}', "en", {}],
    ["hours as text", '{"default_overnight_hours":"8"}', "en", {}],
    ["hours 7.5", '{"default_overnight_hours":7.5}', "en", { default_overnight_hours: 7.5 }],
    ["hours 1 and 16 are inside", '{"default_overnight_hours":16}', "en", { default_overnight_hours: 16 }],
    ["onboarding as text", '{"onboarding_complete":"true"}', "en", {}],
    ["models kept as stored", '{"default_chat_models":{"codex_subscription":"gpt-x"}}', "en", { default_chat_models: { codex_subscription: "gpt-x" } }],
    ["models as a list", '{"default_chat_models":["a"]}', "en", {}],
    ["efforts null", '{"default_chat_efforts":null}', "en", {}],
    ["efforts kept", '{"default_chat_efforts":{"claude_subscription":"high"}}', "en", { default_chat_efforts: { claude_subscription: "high" } }],
  ])("%s", (_name, stored, browser, expected) => {
    expect(parsePreferences(stored, browser)).toEqual({ ...DEFAULTS_EN, ...expected });
  });

  test("a written record reads back unchanged, keys in their fixed order", () => {
    const record: UiPreferences = {
      language: "ko",
      default_chat_provider: "claude_subscription",
      default_chat_models: { claude_subscription: "opus" },
      default_chat_efforts: { claude_subscription: "max" },
      default_overnight_hours: 8,
      onboarding_complete: true,
    };
    const text = serializePreferences(record);
    expect(Object.keys(JSON.parse(text))).toEqual([
      "language", "default_chat_provider", "default_chat_models", "default_chat_efforts",
      "default_overnight_hours", "onboarding_complete",
    ]);
    expect(parsePreferences(text, "en")).toEqual(record);
  });
});
