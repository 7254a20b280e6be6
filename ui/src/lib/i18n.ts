// Every text lives inline as a Korean and an English version; there is no catalogue.
export type Language = "ko" | "en";

export function tx(language: Language, ko: string, en: string): string {
  return language === "ko" ? ko : en;
}

export function locale(language: Language): string {
  return language === "ko" ? "ko-KR" : "en-US";
}

// Replaces {name} placeholders.
export function fill(template: string, values: Record<string, string | number>): string {
  return template.replace(/\{(\w+)\}/g, (whole, key: string) =>
    key in values ? String(values[key]) : whole,
  );
}
