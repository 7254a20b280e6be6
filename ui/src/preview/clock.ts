// Sample times are fixed relative to the moment the script loaded; they do not move.
export const NOW = Date.now();

const MINUTE = 60 * 1000;

export function iso(ms: number): string {
  return new Date(ms).toISOString();
}

export function ago(minutes: number): string {
  return iso(NOW - minutes * MINUTE);
}

export function ahead(minutes: number): string {
  return iso(NOW + minutes * MINUTE);
}
