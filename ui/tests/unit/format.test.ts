import { describe, expect, test } from "vitest";
import { formatCount, futureRelativeTime, hourDuration, pastRelativeTime, shortenPath } from "../../src/lib/format";
import type { Language } from "../../src/lib/i18n";

const NOW = Date.parse("2026-05-15T12:00:00Z");
const secondsAgo = (s: number) => new Date(NOW - s * 1000).toISOString();

describe("past relative time", () => {
  test.each<[string, string | null, Language, string]>([
    ["nothing", null, "en", "Time unavailable"],
    ["not a date", "yesterday-ish", "ko", "시간 정보 없음"],
    ["44 seconds", secondsAgo(44), "en", "Just now"],
    ["45 seconds", secondsAgo(45), "en", "1m ago"],
    ["90 seconds round to 2 minutes", secondsAgo(90), "en", "2m ago"],
    ["59 minutes 30 seconds round to an hour", secondsAgo(59 * 60 + 30), "en", "1h ago"],
    ["23 hours 40 minutes round to a day", secondsAgo(23 * 3600 + 40 * 60), "en", "1d ago"],
    ["in the future", new Date(NOW + 3600_000).toISOString(), "en", "Just now"],
    ["Korean minutes", secondsAgo(5 * 60), "ko", "5분 전"],
    ["Korean hours", secondsAgo(3 * 3600), "ko", "3시간 전"],
    ["29 days", secondsAgo(29 * 86400), "en", "29d ago"],
    ["45 days", secondsAgo(45 * 86400), "ko", "2개월 전"],
    ["400 days", secondsAgo(400 * 86400), "en", "1y ago"],
    ["an offset time", "2026-05-15T20:30:00+09:00", "en", "30m ago"],
  ])("%s", (_name, input, language, expected) => {
    expect(pastRelativeTime(input, language, NOW)).toBe(expected);
  });
});

describe("future relative time", () => {
  const ahead = (s: number) => new Date(NOW + s * 1000).toISOString();
  test.each<[string, string | null, Language, string]>([
    ["nothing", null, "ko", "시각 정보 없음"],
    ["10 seconds ahead", ahead(10), "en", "in 1m"],
    ["in the past", ahead(-600), "en", "in 1m"],
    ["75 minutes", ahead(75 * 60), "ko", "1시간 후"],
    ["90 minutes round up", ahead(90 * 60), "en", "in 2h"],
    ["30 hours", ahead(30 * 3600), "en", "in 1d"],
    ["Korean minutes", ahead(12 * 60), "ko", "12분 후"],
  ])("%s", (_name, input, language, expected) => {
    expect(futureRelativeTime(input, language, NOW)).toBe(expected);
  });
});

describe("hour duration", () => {
  test.each<[number, Language, string]>([
    [0.25, "en", "15m"],
    [1.5, "en", "1h 30m"],
    [7, "en", "7h"],
    [7, "ko", "7시간"],
    [1.25, "ko", "1시간 15분"],
    [0, "en", "0m"],
    [-2, "en", "0m"],
    [0.999, "en", "1h"],
  ])("%s hours in %s", (hours, language, expected) => {
    expect(hourDuration(hours, language)).toBe(expected);
  });
});

describe("count format", () => {
  test.each<[number, Language, string]>([
    [0, "en", "0"],
    [9999, "en", "9,999"],
    [9999, "ko", "9,999"],
    [12345, "en", "12.3K"],
    [12345, "ko", "1.2만"],
    [2500000, "en", "2.5M"],
  ])("%s in %s", (value, language, expected) => {
    expect(formatCount(value, language)).toBe(expected);
  });
});

describe("shortened path", () => {
  test.each<[string | null, Language, string]>([
    [null, "en", "No project path"],
    [null, "ko", "프로젝트 정보 없음"],
    ["/Users/ann", "en", "~"],
    ["/Users/ann/projects/x", "en", "~/projects/x"],
    ["/home/ann/projects/x", "en", "~/projects/x"],
    ["/Volumes/x", "en", "/Volumes/x"],
    ["/Users/", "en", "/Users/"],
    ["/srv/Users/ann", "en", "/srv/Users/ann"],
  ])("%s", (path, language, expected) => {
    expect(shortenPath(path, language)).toBe(expected);
  });
});
