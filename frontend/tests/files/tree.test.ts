import { describe, expect, it } from 'vitest';
import { ExplorerTree, REFRESH_EVERY_MS, type TreeTimers } from '../../terminais/explorer/tree';
import type { TerminalSession } from '../../terminais/runtime/session';
import type { FileChange } from '../../terminais/workspace/watches';

// Timers that run only when the test moves the time.
class ManualTimers implements TreeTimers {
  time = 100_000;
  private next = 1;
  private readonly pending = new Map<number, { at: number; run: () => void; every: number | null }>();
  setTimeout = (run: () => void, ms: number) => this.add(run, ms, null);
  setInterval = (run: () => void, ms: number) => this.add(run, ms, ms);
  clearTimeout = (id: number) => void this.pending.delete(id);
  clearInterval = (id: number) => void this.pending.delete(id);
  now = () => this.time;
  private add(run: () => void, ms: number, every: number | null) {
    const id = this.next++;
    this.pending.set(id, { at: this.time + ms, run, every });
    return id;
  }
  async pass(ms: number) {
    const end = this.time + ms;
    for (;;) {
      const due = [...this.pending].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      const [id, timer] = due;
      this.time = Math.max(this.time, timer.at);
      if (timer.every) timer.at += timer.every;
      else this.pending.delete(id);
      timer.run();
      await settle();
    }
    this.time = end;
    await settle();
  }
}

const settle = async () => {
  for (let turn = 0; turn < 10; turn++) await Promise.resolve();
};

function setup() {
  const timers = new ManualTimers();
  const session = { id: 's1', explorer: { root: '/p', expanded: new Set(['/p']), followCwd: false, revision: 0, nodes: new Map(), git: null, gitAt: 0 } } as unknown as TerminalSession;
  const calls: string[] = [];
  const watches = new Set<string>();
  let listener: ((change: FileChange) => void) | null = null;
  let holdList: (() => void) | null = null;
  let attended = true;
  const tree = new ExplorerTree(session, {
    listDir: (path) => {
      calls.push(`list ${path}`);
      const answer = { path, entries: path === '/p' ? [{ name: 'src', path: '/p/src', kind: 'dir' }, { name: 'a.md', path: '/p/a.md', kind: 'file' }] : [], total: 2, truncated: false };
      return holdList ? new Promise((resolve) => (holdList = () => resolve(answer))) : Promise.resolve(answer);
    },
    gitStatus: (dir) => {
      calls.push(`git ${dir}`);
      return Promise.resolve({ isRepo: true, root: '/p', branch: 'main', changes: [] });
    },
    watch: (_, path) => watches.add(path),
    unwatch: (_, path) => watches.delete(path),
    subscribeChanges: (next) => {
      listener = next;
      return () => (listener = null);
    },
    changed: () => {},
    timers,
    attended: () => attended,
  });
  const change = (path: string, dir = true) => listener?.({ id: 1, path, kind: 'changed', dir });
  return {
    timers,
    session,
    calls,
    watches,
    tree,
    change,
    hold: () => (holdList = () => {}),
    releaseList: () => holdList?.(),
    setAttended: (value: boolean) => (attended = value),
  };
}

describe('the live tree', () => {
  it('a_burst_of_changes_lists_and_asks_git_more_than_once', async () => {
    const { timers, calls, tree, change } = setup();
    tree.mount();
    await settle();
    expect(calls).toEqual(['list /p', 'git /p']);
    calls.length = 0;
    for (let index = 0; index < 1000; index++) {
      change('/p');
      await timers.pass(1);
    }
    await timers.pass(6000);
    expect(calls).toEqual(['list /p', 'git /p']);
  });

  it('only_expanded_folders_are_not_watched', async () => {
    const { session, watches, tree } = setup();
    tree.mount();
    await settle();
    expect([...watches]).toEqual(['/p']);
    session.explorer.expanded = new Set(['/p', '/p/src']);
    tree.syncVisible();
    await settle();
    expect([...watches].sort()).toEqual(['/p', '/p/src']);
    session.explorer.expanded = new Set(['/p']);
    tree.syncVisible();
    expect([...watches]).toEqual(['/p']);
    tree.dispose();
    expect(watches.size).toBe(0);
  });

  it('change_while_listing_is_never_seen', async () => {
    const { calls, tree, hold, releaseList } = setup();
    tree.mount();
    await settle();
    calls.length = 0;
    hold();
    const first = tree.load('/p', { quiet: true });
    void tree.load('/p', { quiet: true });
    releaseList();
    await settle();
    releaseList();
    await first;
    expect(calls.filter((call) => call.startsWith('list'))).toEqual(['list /p', 'list /p']);
  });

  it('the_minute_refresh_runs_only_while_someone_is_at_the_window', async () => {
    const { timers, calls, tree, setAttended } = setup();
    tree.mount();
    await settle();
    calls.length = 0;
    await timers.pass(REFRESH_EVERY_MS);
    expect(calls).toEqual(['list /p', 'git /p']);
    calls.length = 0;
    setAttended(false);
    await timers.pass(REFRESH_EVERY_MS * 3);
    expect(calls).toEqual([]);
    // Back at the window, the minute brings its refresh again.
    setAttended(true);
    await timers.pass(REFRESH_EVERY_MS);
    expect(calls).toEqual(['list /p', 'git /p']);
    tree.dispose();
  });

  it('git_asked_within_the_floor_is_dropped', async () => {
    const { timers, calls, tree, change } = setup();
    tree.mount();
    await settle();
    calls.length = 0;
    await timers.pass(1000);
    tree.requestGit();
    await settle();
    expect(calls).toEqual([]);
    await timers.pass(4100);
    expect(calls).toEqual(['git /p']);
    // A change outside the root is none of this tree's business.
    calls.length = 0;
    change('/q');
    await timers.pass(10_000);
    expect(calls).toEqual([]);
  });
});
