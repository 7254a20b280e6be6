// Keyboard hints name the modifier the user's system has: Command on a Mac, Control elsewhere.
export function isApplePlatform(platform: string): boolean {
  return /mac|iphone|ipad/i.test(platform);
}

export function currentPlatform(): string {
  return typeof navigator === "undefined" ? "" : navigator.platform;
}
