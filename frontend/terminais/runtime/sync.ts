// The page's sessions against the native side's list of live terminals, read every few seconds:
// live terminals are found or made sessions and attached, presentations changed elsewhere are
// taken, and a session whose terminal is gone from the list ends. On the phone every loss of the
// bridge connection starts a new connection epoch; a list read in an older epoch is dropped.

import { normalizePath } from '../../shared/native';
import { isRecord } from '../../shared/values';
import type { ProcessBinding } from './binding';
import { sessionColor } from './colors';
import type { RuntimeContext, TerminalInfo } from './link';
import type { TerminalSession } from './session';
import type { SessionStore } from './sessions';
import type { StoredSession } from './store';

export const SYNC_PERIOD_MS = 3000;
// While another window has the keyboard the desktop page reads the list this seldom, and again at
// once when someone is back: each reading wakes the program and the web process, and terminals
// that change meanwhile (a phone opens one, one ends) show at the latest when the person looks.
export const SYNC_RESTING_PERIOD_MS = 15_000;

export interface SyncLinks {
  // A list of the given connection epoch was taken.
  listed(epoch: number): void;
}

export class LiveSync {
  private connectionEpoch = 0;
  private syncing: Promise<void> | null = null;
  private timer: unknown = null;
  // Whether the pending reading was put off at the resting pace.
  private timerResting = false;
  private disposed = false;
  // The last list taken, as text: a reading that finds it again and nothing to mend changes nothing.
  private lastListed: string | null = null;

  constructor(
    private readonly context: RuntimeContext,
    private readonly store: SessionStore,
    private readonly binding: ProcessBinding,
    private readonly links: SyncLinks,
  ) {}

  get epoch(): number {
    return this.connectionEpoch;
  }

  // Whether the session's terminal lives: it runs, or the latest list of this connection had it.
  alive(session: TerminalSession): boolean {
    return session.ptyId !== null && (session.status === 'running' || (session.status === 'disconnected' && session.ptyAliveEpoch === this.connectionEpoch));
  }

  // Whether the native side can be asked now: always on the desktop, on the phone while connected.
  linked(): boolean {
    return !this.context.phone || (this.context.bridge?.connected() ?? false);
  }

  // The periodic reading, skipped while the page is hidden.
  start(): void {
    if (this.timer !== null || this.disposed) return;
    this.schedule();
  }

  // The page was shown or hidden, or the window gained or lost focus: a reading put off while
  // nobody was at the window goes out now.
  pageChanged(): void {
    if (this.timer === null || !this.timerResting || this.resting()) return;
    this.context.timers.clearTimeout(this.timer);
    this.tick();
  }

  // A reading asked for while one is under way is that one: whoever waits for the list waits for
  // the one coming.
  synchronise(): Promise<void> {
    if (this.context.demo) return Promise.resolve();
    return (this.syncing ??= this.synchroniseOnce().finally(() => {
      this.syncing = null;
    }));
  }

  // The phone's bridge changed state. Connected: the live list is read again. Anything else: a new
  // connection epoch begins, and every session counts as not alive until a later list shows it.
  bridgeStateChanged(state: string): void {
    if (!this.context.phone) return;
    if (state === 'connected') {
      this.synchronise().catch(() => {});
      return;
    }
    this.connectionEpoch++;
    this.binding.connectionLost();
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) this.context.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private resting(): boolean {
    return !this.context.phone && !this.context.signals.windowFocused();
  }

  private schedule(): void {
    this.timerResting = this.resting();
    this.timer = this.context.timers.setTimeout(() => this.tick(), this.timerResting ? SYNC_RESTING_PERIOD_MS : SYNC_PERIOD_MS);
  }

  private tick(): void {
    this.schedule();
    if (this.linked() && this.context.signals.documentVisible()) this.synchronise().catch(() => {});
  }

  private async synchroniseOnce(): Promise<void> {
    const { store, binding } = this;
    const epoch = this.connectionEpoch;
    const before = new Map([...store.sessions.values()].map((session) => [session, { ptyId: session.ptyId, token: session.spawnToken }]));
    const answer = await this.context.native.invoke<TerminalInfo[] | null>('pty_list');
    if (this.connectionEpoch !== epoch) return;
    const live = Array.isArray(answer) ? answer.filter((info) => isRecord(info) && typeof info.id === 'number') : [];
    // The views are the leases' to follow: a renewal raises a view's revision every few seconds,
    // and a list that differs only there has nothing to save or redraw.
    const listed = `${epoch} ${JSON.stringify(live.map(({ view: _view, ...rest }) => rest))}`;
    let changed = listed !== this.lastListed;
    this.lastListed = listed;
    const updated: TerminalSession[] = [];
    const reattach: TerminalSession[] = [];
    for (const info of live) {
      let session =
        [...store.sessions.values()].find((entry) => entry.ptyId === info.id) ??
        (info.tag ? store.getSession(info.tag) : [...store.sessions.values()].find((entry) => entry.ptyId === null && !entry.spawning && entry.cwd === normalizePath(info.cwd ?? '')));
      if (session?.spawning) continue;
      if (!session) {
        const id = info.tag && !store.sessions.has(info.tag) ? info.tag : undefined;
        session = store.createSession({ id, cwd: info.cwd ?? '' } as StoredSession, 'disconnected');
        store.append(session);
        changed = true;
      }
      if (session.ptyId !== info.id || session.pid !== (info.pid ?? null)) {
        changed = true;
        session.surface.clear();
        session.output.restart();
        session.spawnToken = null;
      }
      if (takePresentation(session, info.presentation)) updated.push(session);
      binding.applyTerminalInfo(session, info);
      session.ptyAliveEpoch = epoch;
      if ((session.spawnToken === null || session.status !== 'running') && session.status !== 'error') {
        const hidden = session.status === 'disconnected' && !session.host && session.id !== store.selectedId;
        if (!(hidden && this.context.phone)) reattach.push(session);
      }
    }
    if (reattach.length) changed = true;
    for (const session of reattach) await binding.attachProcess(session, session.ptyId);
    if (updated.length) {
      for (const session of updated) store.presentationTaken(session);
      store.persist();
    }
    const liveIds = new Set(live.map((info) => info.id));
    for (const [session, was] of before) {
      if (session.closed || session.spawning || was.ptyId === null || was.ptyId !== session.ptyId || was.token !== session.spawnToken) continue;
      if (!liveIds.has(session.ptyId)) {
        binding.finishProcess(session, 0, null, false);
        changed = true;
      }
    }
    if (store.selectedId === null && store.order.length) {
      store.selectedId = store.order[0]!;
      changed = true;
    }
    // An idle window reads the same list every few seconds: only a change is saved and redrawn.
    if (changed) {
      store.persist();
      this.context.emit({ type: 'sessions' });
    }
    this.links.listed(epoch);
  }
}

// A presentation the native side holds in a newer revision than the page's (another viewer
// changed it); true when it was taken.
function takePresentation(session: TerminalSession, presentation: TerminalInfo['presentation']): boolean {
  if (!presentation || typeof presentation.revision !== 'number' || presentation.revision <= session.presentationRevision) return false;
  session.presentationRevision = presentation.revision;
  if (typeof presentation.name === 'string' && presentation.name !== '') session.name = presentation.name;
  session.subtitle = typeof presentation.subtitle === 'string' ? presentation.subtitle : '';
  session.color = sessionColor(presentation.color);
  session.pinned = Boolean(presentation.pinned);
  if (typeof presentation.order === 'number') session.remoteOrder = presentation.order;
  return true;
}
