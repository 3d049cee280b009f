// A session's life from the user's side: opening it, bringing back what an earlier run of the
// program saved (its history and the agent it ran), reopening, restarting, moving it to another
// folder and closing it.

import { t } from '../../shared/locale';
import { baseName, normalizePath } from '../../shared/native';
import { isRecord } from '../../shared/values';
import { messageOf } from '../workspace/call';
import type { PathWatches } from '../workspace/watches';
import type { ProcessBinding } from './binding';
import type { TerminalDisplay } from './display';
import type { FeatureHooks } from './handoffs';
import { DIM, PLAIN, type RuntimeContext, type SavedRecord } from './link';
import { clockTime, dayMonth, sameDay, type TerminalMetrics } from './metrics';
import { bytesOfMessage } from './output';
import type { SessionPanes } from './panes';
import type { SessionStatus, TerminalSession } from './session';
import type { SessionStore } from './sessions';

// After a reopen, the agent's resume command waits until the new shell has been quiet for a few
// polls (or the polls run out).
const RESUME_POLL_MS = 100;
const RESUME_QUIET_POLLS = 4;
const RESUME_MAX_POLLS = 80;
// The largest size a saved history is replayed at.
const REPLAY_MAX = { cols: 500, rows: 300 };

export interface OpenOptions {
  name?: string;
  subtitle?: string;
  color?: string | null;
  select?: boolean;
}

export interface LifecycleParts {
  store: SessionStore;
  panes: SessionPanes;
  binding: ProcessBinding;
  display: TerminalDisplay;
  hooks: FeatureHooks;
  watches: PathWatches;
  pickFolder: (options: { title: string; defaultPath?: string }) => Promise<string | null>;
}

export class SessionLifecycle {
  constructor(
    private readonly context: RuntimeContext,
    private readonly parts: LifecycleParts,
  ) {}

  private get desktop(): boolean {
    return !this.context.phone;
  }

  // Opening.

  async openSession(folder: string | null | undefined, options: OpenOptions = {}): Promise<string | null> {
    const { native, demo, emit } = this.context;
    const { store } = this.parts;
    if (!native.hasBridge() && !demo) {
      emit({ type: 'error', message: t('terminal.common.desktopOnly') });
      return null;
    }
    if (!folder) return null;
    const name = options.name?.trim() ?? '';
    const session = store.createSession({ cwd: folder, name, customName: name !== '', subtitle: options.subtitle?.trim() ?? '', color: options.color ?? null });
    store.append(session);
    if (options.select !== false || store.selectedId === null) store.selectedId = session.id;
    store.persist();
    emit({ type: 'sessions' });
    if (demo) this.openDemoSession(session);
    else void this.parts.binding.startProcess(session);
    return session.id;
  }

  async pickAndOpen(defaultFolder?: string, options: OpenOptions = {}): Promise<string | null> {
    const folder = await this.parts.pickFolder({ title: t('terminal.session.openAt'), defaultPath: defaultFolder });
    return folder ? this.openSession(folder, options) : null;
  }

  // Saved sessions.

  // Every restored session gets its history back; then the native side forgets the histories of
  // sessions that are gone, unless the saved sessions could not be read.
  async restoreAll(): Promise<void> {
    const { store } = this.parts;
    for (const id of [...store.order]) {
      const session = store.getSession(id);
      if (session?.status === 'disconnected') await this.restoreSaved(session);
    }
    if (store.unreadable) {
      console.error('[terminais] sessões salvas ilegíveis: nenhum histórico é apagado');
      return;
    }
    this.context.native.invoke('pty_prune', { keep: [...store.order] }).catch(() => {});
  }

  // Reopening and ending.

  async reopen(id: string): Promise<void> {
    const session = this.parts.store.getSession(id);
    if (!session || session.status === 'running' || session.spawning || session.reopening) return;
    session.reopening = true;
    try {
      const wasDisconnected = session.status === 'disconnected';
      const saved = wasDisconnected ? await this.restoreSaved(session) : (session.saved as SavedRecord | null);
      if (session.closed || (session.status as SessionStatus) === 'running' || session.spawning) return;
      if (!wasDisconnected) dimLine(session, t('terminal.session.reopened'));
      session.attention = null;
      await this.parts.binding.startProcess(session);
      if (saved?.resume?.command && (session.status as SessionStatus) === 'running') await this.resumeAgent(session, saved.resume);
    } finally {
      session.reopening = false;
    }
  }

  async restart(id: string): Promise<void> {
    const { store, binding } = this.parts;
    const session = store.getSession(id);
    if (!session || !(await binding.kill(session))) return;
    session.activity = null;
    dimLine(session, t('terminal.session.terminalRestarted'));
    session.attention = null;
    await binding.startProcess(session);
  }

  async changeDirectory(id: string, folder?: string | null): Promise<void> {
    const { store, panes, binding, hooks } = this.parts;
    const session = store.getSession(id);
    if (!session) return;
    const chosen = folder ?? (await this.parts.pickFolder({ title: t('terminal.session.changeFolderTitle'), defaultPath: session.cwd }));
    if (!chosen) return;
    const next = normalizePath(chosen);
    if (next === session.cwd) return;
    if (!(await binding.kill(session))) return;
    hooks.directoryChanged(session);
    session.cwd = next;
    if (!session.customName) session.name = baseName(next) || session.name;
    panes.folderChanged(session, next);
    dimLine(session, t('terminal.session.folderChanged', { path: next }));
    store.persist();
    this.context.emit({ type: 'explorer', id: session.id });
    await binding.startProcess(session);
  }

  async closeSession(id: string): Promise<boolean> {
    const { store, panes, binding, display, hooks, watches } = this.parts;
    const { native, timers, demo, emit } = this.context;
    const session = store.getSession(id);
    if (!session) return false;
    if (!(await binding.kill(session))) return false;
    if (this.desktop && !demo && native.hasBridge()) native.invoke('pty_forget', { tag: session.id }).catch(() => {});
    session.closed = true;
    session.spawnToken = null;
    session.output.cancelAck();
    for (const timer of [session.fitTimer, session.activityTimer, session.idleTimer, session.reattachTimer]) if (timer !== null) timers.clearTimeout(timer);
    binding.disposeChannel(session);
    hooks.sessionClosed(session);
    panes.disposeTabs(session);
    watches.releaseSession(session.id);
    session.viewport?.invalidate();
    session.surface.dispose();
    store.remove(id);
    display.forget(id);
    store.persist();
    emit({ type: 'sessions' });
    return true;
  }

  // The saved record of a session, asked for once; its history is drawn while the session waits
  // disconnected.
  private restoreSaved(session: TerminalSession): Promise<SavedRecord | null> {
    if (!this.desktop || this.context.demo) return Promise.resolve(null);
    return (session.restoring ??= this.restoreOnce(session)) as Promise<SavedRecord | null>;
  }

  private openDemoSession(session: TerminalSession): void {
    session.status = 'running';
    session.activity = { available: false, cpu: null, memory: null, processes: 1, foreground: null, agent: null, profile: null, profileName: null, configDir: null, shellCwd: session.cwd, usage: null };
    session.surface.write(`${DIM}${t('terminal.session.demo', { path: session.cwd })}${PLAIN}\r\n$ `);
    this.context.emit({ type: 'activity', id: session.id });
  }

  private async restoreOnce(session: TerminalSession): Promise<SavedRecord | null> {
    const { native, emit } = this.context;
    try {
      const record = await native.invoke<SavedRecord | null>('pty_saved', { tag: session.id });
      if (!isRecord(record) || session.closed) return null;
      session.saved = record;
      if (record.historyBytes > 0 && session.status === 'disconnected') {
        const history = bytesOfMessage(await native.invoke('pty_saved_history', { tag: session.id }));
        if (history && history.length && session.status === 'disconnected') await this.replayHistory(session, record, history);
      }
      emit({ type: 'activity', id: session.id });
      return record;
    } catch (error) {
      console.error('[terminais] histórico da sessão', error);
      return null;
    }
  }

  // The history is drawn at the size it was saved at, then the terminal takes its own size back.
  private replayHistory(session: TerminalSession, record: SavedRecord, history: Uint8Array): Promise<void> {
    const { binding } = this.parts;
    const output = session.output;
    output.replaying = true;
    const previous = { cols: session.surface.cols, rows: session.surface.rows };
    const resized = Number.isInteger(record.cols) && Number.isInteger(record.rows) && record.cols >= 2 && record.rows >= 1;
    if (resized) binding.resizeQuietly(session, Math.min(REPLAY_MAX.cols, record.cols), Math.min(REPLAY_MAX.rows, record.rows));
    session.surface.write(history);
    let line = t('terminal.restore.restored');
    if (typeof record.updatedAtMs === 'number' && record.updatedAtMs > 0) {
      const at = new Date(record.updatedAtMs);
      line += ` ${sameDay(at, new Date(this.context.now())) ? t('terminal.restore.savedToday', { time: clockTime(at) }) : t('terminal.restore.savedDate', { date: dayMonth(at), time: clockTime(at) })}`;
    }
    return new Promise((resolve) => {
      session.surface.write(`${DIM}${line}${PLAIN}\r\n`, () => {
        output.replaying = false;
        if (resized) binding.resizeQuietly(session, previous.cols, previous.rows);
        binding.fitSession(session);
        resolve();
      });
    });
  }

  private async resumeAgent(session: TerminalSession, resume: NonNullable<SavedRecord['resume']>): Promise<void> {
    const { native, timers, emit } = this.context;
    const ptyId = session.ptyId;
    const runs = () => session.ptyId === ptyId && session.status === 'running';
    let last = -1;
    let quiet = 0;
    for (let poll = 0; poll < RESUME_MAX_POLLS; poll++) {
      await new Promise((resolve) => timers.setTimeout(() => resolve(undefined), RESUME_POLL_MS));
      if (!runs()) return;
      const offset = session.output.receivedOffset;
      quiet = offset > 0 && offset === last ? quiet + 1 : 0;
      last = offset;
      if (quiet >= RESUME_QUIET_POLLS) break;
    }
    if (!runs()) return;
    try {
      const metrics = await native.invoke<TerminalMetrics[]>('pty_metrics');
      const entry = Array.isArray(metrics) ? metrics.find((item) => item?.tag === session.id) : undefined;
      if (entry?.foreground) return;
    } catch {
      // Without metrics the resume goes ahead.
    }
    if (!runs()) return;
    try {
      await native.invoke('pty_write', { id: session.ptyId, data: `${resume.command}\r` });
      emit({ type: 'notify', message: t('terminal.session.resuming', { agent: resume.agent, name: session.name }), sessionId: session.id });
    } catch (error) {
      emit({ type: 'error', message: messageOf(error) });
    }
  }
}

function dimLine(session: TerminalSession, text: string): void {
  session.surface.write(`\r\n${DIM}${text}${PLAIN}\r\n`);
}
