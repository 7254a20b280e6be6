import { fill, locale, tx, type Language } from "./i18n";

function parseTime(text: string | null | undefined): number | null {
  if (text === null || text === undefined || text === "") return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

// Each step rounds the previous step's rounded value (90 s is 2 minutes, 59.5 minutes an hour).
export function pastRelativeTime(text: string | null | undefined, language: Language, now = Date.now()): string {
  const then = parseTime(text);
  if (then === null) return tx(language, "시간 정보 없음", "Time unavailable");
  const s = Math.max(0, Math.round((now - then) / 1000));
  if (s < 45) return tx(language, "방금", "Just now");
  const m = Math.round(s / 60);
  if (m < 60) return fill(tx(language, "{n}분 전", "{n}m ago"), { n: m });
  const h = Math.round(m / 60);
  if (h < 24) return fill(tx(language, "{n}시간 전", "{n}h ago"), { n: h });
  const d = Math.round(h / 24);
  if (d < 30) return fill(tx(language, "{n}일 전", "{n}d ago"), { n: d });
  const mo = Math.round(d / 30);
  if (mo < 12) return fill(tx(language, "{n}개월 전", "{n}mo ago"), { n: mo });
  return fill(tx(language, "{n}년 전", "{n}y ago"), { n: Math.round(mo / 12) });
}

export function futureRelativeTime(text: string | null | undefined, language: Language, now = Date.now()): string {
  const then = parseTime(text);
  if (then === null) return tx(language, "시각 정보 없음", "Time unavailable");
  const m = Math.max(0, Math.round((then - now) / 60000));
  if (m < 60) return fill(tx(language, "{n}분 후", "in {n}m"), { n: Math.max(1, m) });
  const h = Math.round(m / 60);
  if (h < 24) return fill(tx(language, "{n}시간 후", "in {n}h"), { n: h });
  return fill(tx(language, "{n}일 후", "in {n}d"), { n: Math.round(h / 24) });
}

export function hourDuration(hours: number, language: Language): string {
  const t = Number.isFinite(hours) ? Math.max(0, Math.round(hours * 60)) : 0;
  if (t < 60) return fill(tx(language, "{t}분", "{t}m"), { t });
  const whole = Math.floor(t / 60);
  const minutes = t % 60;
  if (minutes === 0) return fill(tx(language, "{h}시간", "{h}h"), { h: whole });
  return fill(tx(language, "{h}시간 {m}분", "{h}h {m}m"), { h: whole, m: minutes });
}

export function formatCount(value: number, language: Language): string {
  const options: Intl.NumberFormatOptions =
    value < 10000
      ? { maximumFractionDigits: 1 }
      : { notation: "compact", compactDisplay: "short", maximumFractionDigits: 1 };
  return new Intl.NumberFormat(locale(language), options).format(value);
}

// English takes the singular for exactly one; Korean counts with a counter word and has no plural.
export function countPhrase(value: number, language: Language, ko: string, one: string, many: string): string {
  return fill(language === "ko" ? ko : value === 1 ? one : many, { n: formatCount(value, language) });
}

// A home folder shows as "~"; macOS keeps homes under /Users, Linux under /home.
const HOME_PATH = /^\/(?:Users|home)\/[^/]+(\/.*)?$/;

export function shortenPath(path: string | null | undefined, language: Language): string {
  if (path === null || path === undefined) return tx(language, "프로젝트 정보 없음", "No project path");
  const match = HOME_PATH.exec(path);
  if (match === null) return path;
  return `~${match[1] ?? ""}`;
}
