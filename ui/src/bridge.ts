// The only module that touches the desktop shell's script bridge. Everything else calls
// commands through here, so tests can install a stand-in `window.__KELDANE__` before load.

export interface KeldaneHost {
  invoke(name: string, args: object): Promise<unknown>;
  channel(onMessage: (message: unknown) => void): string;
  closeChannel(id: string): void;
}

declare global {
  interface Window {
    __KELDANE__?: KeldaneHost;
  }
}

function host(): KeldaneHost | null {
  if (typeof window === "undefined") return null;
  const candidate = window.__KELDANE__;
  return typeof candidate === "object" && candidate !== null ? candidate : null;
}

// Present means every view calls commands; absent means preview mode with sample data.
export function hasBridge(): boolean {
  return host() !== null;
}

// Resolves with the command's parsed JSON result; rejects with whatever the shell
// rejected with, which for a command's own failure is its error string.
export function invoke<T>(name: string, args: object = {}): Promise<T> {
  const bridge = host();
  if (bridge === null) return Promise.reject(new Error(`Command ${name} needs the desktop app`));
  try {
    return bridge.invoke(name, args) as Promise<T>;
  } catch (failure) {
    return Promise.reject(failure);
  }
}

export interface Channel {
  // The identifier passed as a command argument (for example `onEvent`).
  readonly id: string;
  close(): void;
}

// Messages arrive one by one, in the order the core sent them, before the call resolves.
export function openChannel(onMessage: (message: unknown) => void): Channel {
  const bridge = host();
  if (bridge === null) throw new Error("Stream channels need the desktop app");
  const id = bridge.channel(onMessage);
  let open = true;
  return {
    id,
    close() {
      if (!open) return;
      open = false;
      bridge.closeChannel(id);
    },
  };
}
