// The text a view shows for a failed command: the failure itself when it is a string,
// the message of an error object, otherwise the place's own fixed text.
export function errorText(failure: unknown, fallback: string): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return fallback;
}
