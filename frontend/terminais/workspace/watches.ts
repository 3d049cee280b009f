// One native watch per path, shared by every owner of that path (a session, or a feature prefix, a
// colon and a session id), and the fan-out of the native side's change events to the page's
// listeners. The native watch is given back only when its last owner leaves, also when that
// happens before the native side answered the watch.

import { guarded } from '../../shared/guarded';

export interface FileChange {
  id: number;
  path: string;
  kind: 'changed' | 'removed' | 'replaced';
  dir: boolean;
}

export interface WatchCommands {
  watch(path: string): Promise<unknown>;
  unwatch(id: number): Promise<unknown>;
}

interface WatchEntry {
  id: number | null;
  owners: Set<string>;
  pending: Promise<number | null>;
}

export class PathWatches {
  private readonly entries = new Map<string, WatchEntry>();
  private readonly listeners = new Set<(change: FileChange) => void>();

  constructor(private readonly commands: WatchCommands) {}

  watch(owner: string, path: string): void {
    if (!owner || !path) return;
    let entry = this.entries.get(path);
    if (!entry) {
      const created: WatchEntry = { id: null, owners: new Set(), pending: Promise.resolve(null) };
      created.pending = this.commands.watch(path).then(
        (id) => {
          created.id = typeof id === 'number' ? id : null;
          return created.id;
        },
        () => null,
      );
      this.entries.set(path, created);
      entry = created;
    }
    entry.owners.add(owner);
  }

  unwatch(owner: string, path: string): void {
    const entry = this.entries.get(path);
    if (!entry || !entry.owners.delete(owner) || entry.owners.size > 0) return;
    this.entries.delete(path);
    void entry.pending.then((id) => {
      if (id !== null) this.commands.unwatch(id).catch(() => {});
    });
  }

  countOf(owner: string): number {
    let count = 0;
    for (const entry of this.entries.values()) if (entry.owners.has(owner)) count++;
    return count;
  }

  // Every watch of a closed session: its own and those its features hold for it.
  releaseSession(sessionId: string): void {
    for (const [path, entry] of [...this.entries]) {
      for (const owner of [...entry.owners]) if (owner === sessionId || owner.endsWith(`:${sessionId}`)) this.unwatch(owner, path);
    }
  }

  subscribe(listener: (change: FileChange) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  dispatch(payload: unknown): void {
    if (typeof payload !== 'object' || payload === null || typeof (payload as { path?: unknown }).path !== 'string') return;
    for (const listener of [...this.listeners]) guarded('[terminais/fs]', () => listener(payload as FileChange));
  }
}
