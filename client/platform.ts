// Browser facilities the core reaches only through here, so Node tests can
// replace them: the IndexedDB factory, the clock, one-shot timers and the
// shell's main-world bridge object.

export interface ShellBridge {
  core?: { invoke(name: string, args?: unknown): Promise<unknown> };
  storageKey?(): Promise<string>;
  // The text {"nick","chat"} of a message that came in: true when the
  // desktop was told, false when the window had the focus.
  notify?(json: string): Promise<boolean>;
  // The listener hears, as JSON text, what became of each download the
  // document started: {"url","name","folder"} or {"url","error"}.
  onSaved?(listener: (json: string) => void): void;
  // The listener hears the window's close button instead of the window
  // closing; close() then closes it.
  onCloseRequest?(listener: () => void): void;
  close?(): Promise<unknown>;
  // The picture on the desktop's clipboard: {"mime","data"} with the bytes
  // in base64, {"mime","tooLarge":true}, or null when it holds none.
  clipboardImage?(): Promise<unknown>;
}

export interface Platform {
  indexedDB(): IDBFactory | null;
  clock(): number; // milliseconds since 1970-01-01 UTC
  setTimer(fn: () => void, ms: number): unknown;
  shell(): ShellBridge | null;
}

const g = globalThis as unknown as { indexedDB?: IDBFactory; __VELOCRIN__?: ShellBridge };

const defaults: Platform = {
  indexedDB: () => g.indexedDB ?? null,
  clock: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  shell: () => g.__VELOCRIN__ ?? null,
};

export const platform: Platform = { ...defaults };

export function setPlatform(partial: Partial<Platform>): void {
  Object.assign(platform, partial);
}

export function resetPlatform(): void {
  Object.assign(platform, defaults);
}

// Local time as two-digit hour, colon, two-digit minute.
export function now(): string {
  const d = new Date(platform.clock());
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}
