// The live side of one explorer: listing the visible folders, watching exactly those, reloading a
// folder 150 ms after its last change and asking git again 2.5 s after the last change (never
// more often than every 5 s), and refreshing everything every minute while someone is at the
// window (the page shown and its window holding the keyboard; the panel refreshes when someone is
// back), so a window at rest starts no git and redraws nothing.
//
// A change is never dropped: a reload asked while the folder is being listed runs once more when
// the listing ends, and a git request held back by the 5 s floor runs when the floor ends.

import { isInside, messageOf } from '../workspace';
import { NOT_A_REPOSITORY, readGitStatus, readListing, type GitStatus } from '../workspace/answers';
import type { FileChange } from '../workspace/watches';
import type { ListingNode, TerminalSession } from '../runtime/session';
import { visibleFolders } from './model';

export const FOLDER_RELOAD_MS = 150;
export const GIT_AFTER_CHANGE_MS = 2500;
export const GIT_FLOOR_MS = 5000;
export const REFRESH_EVERY_MS = 60_000;

export interface TreeTimers {
  setTimeout(run: () => void, ms: number): number;
  clearTimeout(id: number): void;
  setInterval(run: () => void, ms: number): number;
  clearInterval(id: number): void;
  now(): number;
}

export interface TreeLinks {
  listDir(path: string): Promise<unknown>;
  gitStatus(dir: string): Promise<unknown>;
  watch(owner: string, path: string): void;
  unwatch(owner: string, path: string): void;
  subscribeChanges(listener: (change: FileChange) => void): () => void;
  changed(): void;
  timers: TreeTimers;
  // Someone is at the window: the page is shown and its window holds the keyboard.
  attended(): boolean;
}

export const browserTimers: TreeTimers = {
  setTimeout: (run, ms) => window.setTimeout(run, ms),
  clearTimeout: (id) => window.clearTimeout(id),
  setInterval: (run, ms) => window.setInterval(run, ms),
  clearInterval: (id) => window.clearInterval(id),
  now: () => Date.now(),
};

export class ExplorerTree {
  private readonly owner: string;
  private readonly watched = new Set<string>();
  private readonly reloadTimers = new Map<string, number>();
  private readonly again = new Set<string>();
  private gitTimer: number | null = null;
  private gitRunning = false;
  private gitAgain = false;
  private refreshTimer: number | null = null;
  private stopChanges: (() => void) | null = null;
  private disposed = false;

  constructor(
    private readonly session: TerminalSession,
    private readonly links: TreeLinks,
  ) {
    this.owner = `explorer:${session.id}`;
  }

  private get explorer() {
    return this.session.explorer;
  }

  mount(): void {
    this.stopChanges = this.links.subscribeChanges((change) => this.onChange(change));
    this.syncVisible();
    this.requestGit();
    this.refreshTimer = this.links.timers.setInterval(() => {
      if (this.links.attended()) this.refreshAll();
    }, REFRESH_EVERY_MS);
  }

  dispose(): void {
    this.disposed = true;
    this.stopChanges?.();
    const { timers } = this.links;
    for (const timer of this.reloadTimers.values()) timers.clearTimeout(timer);
    this.reloadTimers.clear();
    if (this.gitTimer !== null) timers.clearTimeout(this.gitTimer);
    if (this.refreshTimer !== null) timers.clearInterval(this.refreshTimer);
    for (const path of this.watched) this.links.unwatch(this.owner, path);
    this.watched.clear();
  }

  // Lists what became visible and keeps the watches on exactly the visible folders.
  syncVisible(): void {
    if (this.disposed) return;
    const visible = new Set(visibleFolders(this.explorer));
    for (const folder of visible) {
      if (!this.explorer.nodes.has(folder)) void this.load(folder);
      if (!this.watched.has(folder)) {
        this.watched.add(folder);
        this.links.watch(this.owner, folder);
      }
    }
    for (const folder of [...this.watched]) {
      if (visible.has(folder)) continue;
      this.watched.delete(folder);
      this.links.unwatch(this.owner, folder);
    }
  }

  watchedFolders(): string[] {
    return [...this.watched];
  }

  async load(folder: string, { quiet = false }: { quiet?: boolean } = {}): Promise<void> {
    const nodes = this.explorer.nodes;
    const old = nodes.get(folder);
    if (old?.loading) {
      this.again.add(folder);
      return;
    }
    // A quiet reload keeps what the folder showed until the answer comes: the rows change only if
    // the listing did, so an unchanged folder costs the window no redraw.
    const node: ListingNode = {
      entries: quiet && old ? old.entries : [],
      total: old?.total ?? 0,
      truncated: old?.truncated ?? false,
      loading: true,
      error: quiet && old ? old.error : null,
      loadedAt: old?.loadedAt ?? 0,
    };
    nodes.set(folder, node);
    this.links.changed();
    try {
      const listing = readListing(await this.links.listDir(folder));
      Object.assign(node, { entries: listing.entries, total: listing.total, truncated: listing.truncated, error: null, loadedAt: this.links.timers.now() });
    } catch (error) {
      Object.assign(node, { entries: old?.entries ?? [], total: 0, truncated: false, error: messageOf(error) });
    }
    node.loading = false;
    if (this.disposed) return;
    this.links.changed();
    this.syncVisible();
    if (this.again.delete(folder)) await this.load(folder, { quiet: true });
  }

  refreshAll(): void {
    for (const folder of visibleFolders(this.explorer)) void this.load(folder, { quiet: true });
    this.requestGit();
  }

  // Asks for git now, or when the floor since the last request ends; a request while one runs
  // runs again after it.
  requestGit(): void {
    if (this.disposed) return;
    if (this.gitRunning) {
      this.gitAgain = true;
      return;
    }
    const wait = this.explorer.gitAt + GIT_FLOOR_MS - this.links.timers.now();
    if (this.explorer.gitAt > 0 && wait > 0) {
      this.scheduleGit(wait);
      return;
    }
    void this.runGit();
  }

  private scheduleGit(ms: number): void {
    const { timers } = this.links;
    if (this.gitTimer !== null) timers.clearTimeout(this.gitTimer);
    this.gitTimer = timers.setTimeout(() => {
      this.gitTimer = null;
      this.requestGit();
    }, ms);
  }

  private async runGit(): Promise<void> {
    this.gitRunning = true;
    this.explorer.gitAt = this.links.timers.now();
    let status: GitStatus;
    try {
      status = readGitStatus(await this.links.gitStatus(this.explorer.root));
    } catch {
      status = NOT_A_REPOSITORY;
    }
    this.gitRunning = false;
    if (this.disposed) return;
    this.explorer.git = status;
    this.explorer.gitAt = this.links.timers.now();
    this.links.changed();
    if (this.gitAgain) {
      this.gitAgain = false;
      this.requestGit();
    }
  }

  private onChange(change: FileChange): void {
    if (!isInside(this.explorer.root, change.path)) return;
    const { timers } = this.links;
    if (change.dir && this.explorer.nodes.has(change.path)) {
      const folder = change.path;
      const pending = this.reloadTimers.get(folder);
      if (pending !== undefined) timers.clearTimeout(pending);
      this.reloadTimers.set(
        folder,
        timers.setTimeout(() => {
          this.reloadTimers.delete(folder);
          void this.load(folder, { quiet: true });
        }, FOLDER_RELOAD_MS),
      );
    }
    this.scheduleGit(GIT_AFTER_CHANGE_MS);
  }
}

