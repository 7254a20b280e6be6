import type { Language } from "../lib/i18n";

// Korean sample text -> English counterpart. Filled by `ko()` while the samples are built.
const ENGLISH = new Map<string, string>();

// Registers a sample text with its English counterpart and yields the Korean one,
// so each pair is written once, where the sample uses it.
export function ko(korean: string, english: string): string {
  ENGLISH.set(korean, english);
  return korean;
}

// The English counterpart of a registered sample text, for texts composed from several.
export function english(korean: string): string {
  return ENGLISH.get(korean) ?? korean;
}

export function sampleTextCount(): number {
  return ENGLISH.size;
}

function translateValue(value: unknown): unknown {
  if (typeof value === "string") return ENGLISH.get(value) ?? value;
  if (Array.isArray(value)) return value.map(translateValue);
  if (typeof value === "object" && value !== null) {
    const copy: Record<string, unknown> = {};
    for (const [key, inner] of Object.entries(value)) copy[key] = translateValue(inner);
    return copy;
  }
  return value;
}

function copyValue<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

// A deep copy in the current language: keys, names, paths and identifiers stay as they are.
export function inLanguage<T>(sample: T, language: Language): T {
  return language === "ko" ? copyValue(sample) : (translateValue(sample) as T);
}
