// Local storage that never stops the page: a browser that refuses storage (private mode, a full
// quota, a sandboxed frame) reads as "nothing stored" and drops writes.

export function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // Nothing to do: the choice lasts for this page only.
  }
}
