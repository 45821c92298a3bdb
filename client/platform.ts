// Browser facilities the core reaches only through here, so Node tests can
// replace them: the IndexedDB factory, the clock, one-shot timers and the
// shell's main-world bridge object.

// The desktop shell's frozen main-world object; client/shell.ts names what
// goes through it.
export interface ShellObject {
  core: { invoke(name: string, args?: unknown): Promise<unknown> };
  send(kind: string, text?: string): Promise<unknown>;
  listen(kind: string, listener: (text: string) => void): void;
}

export interface Platform {
  indexedDB(): IDBFactory | null;
  clock(): number; // milliseconds since 1970-01-01 UTC
  setTimer(fn: () => void, ms: number): unknown;
  shell(): ShellObject | null;
}

const g = globalThis as unknown as { indexedDB?: IDBFactory; __VELOCRIN__?: ShellObject };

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
