import { describe, expect, test } from "vitest";
import { isApplePlatform } from "../../src/lib/keys";

describe("search shortcut modifier", () => {
  test.each<[string, boolean]>([
    ["MacIntel", true],
    ["iPad", true],
    ["Linux x86_64", false],
    ["Linux aarch64", false],
    ["Win32", false],
    ["", false],
  ])("%s", (platform, apple) => {
    expect(isApplePlatform(platform)).toBe(apple);
  });
});
