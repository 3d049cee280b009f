// Binding sessions to native terminals: starting and re-attaching processes over an output
// channel, the channel's messages, exits, and the view lease with the sizing it governs. Every
// step that resumes after an await goes on only while the session's spawn token is the one it
// started with.

import { t } from '../../shared/locale';
import type { PageChannel, ShellFlavor } from '../../shared/native';
import { isRecord } from '../../shared/values';
import type { TerminalSize } from '../surface/surface';
import { messageOf } from '../workspace/call';
import { ViewLease, isTerminalView, type TerminalView } from './lease';
import { clampSize, type RuntimeContext, type TerminalInfo } from './link';
import { OutputStream, bytesOfMessage, type ChunkPlan } from './output';
import type { SessionStatus, TerminalSession } from './session';
import type { SessionStore } from './sessions';

export const EXIT_CONFIRM_MS = 300;
export const REATTACH_DELAYS_MS = [500, 1000, 2000, 4000, 8000] as const;
export const DEFAULT_SIZE: TerminalSize = { cols: 120, rows: 32 };
const FIT_DEBOUNCE_MS = 50;
// A host smaller than this is not laid out yet; measuring it would give a useless size.
const MIN_HOST = { width: 40, height: 24 };

export interface BindingLinks {
  shellFlavor: () => ShellFlavor;
  // A process was bound to a session.
  bound(): void;
  // Output that is not a replay reached a session's terminal.
  output(session: TerminalSession): void;
}

export class ProcessBinding {
  constructor(
    private readonly context: RuntimeContext,
    private readonly store: SessionStore,
    private readonly links: BindingLinks,
  ) {}

  private get desktop(): boolean {
    return !this.context.phone;
  }

  // The output stream of a new session, acknowledging what its terminal drew to the process it is
  // bound to at that moment: over its output channel where that carries acknowledgements itself
  // (the desktop window's, past the window's main loop), else with `pty_ack`.
  outputFor(session: TerminalSession): OutputStream {
    const phone = this.context.phone;
    return new OutputStream(
      () => (session.ptyId === null ? null : { id: session.ptyId, channel: phone ? session.channelId : null }),
      (target, bytes) => {
        if (!phone && session.outputChannel?.acknowledge?.(bytes) === true) return;
        const args: Record<string, unknown> = { id: target.id, bytes };
        if (target.channel !== null) args.channel = target.channel;
        this.context.native.invoke('pty_ack', args).catch(() => {});
      },
      this.context.timers,
    );
  }

  supportsPhoneTerminal(): boolean {
    return this.context.demo || !this.context.phone || (this.context.bridge?.terminalFeature() ?? false);
  }

  setStatus(session: TerminalSession, status: SessionStatus): void {
    session.status = status;
    this.context.emit({ type: 'activity', id: session.id });
    this.context.emit({ type: 'sessions' });
    if (this.context.phone && (status === 'exited' || status === 'error')) this.fitSession(session);
  }

  resetIdentity(session: TerminalSession): void {
    session.viewport?.invalidate();
    session.viewport = null;
    session.identityEpoch++;
    session.publishedPresentation = null;
    session.presentationRequest = null;
  }

  applyTerminalInfo(session: TerminalSession, info: TerminalInfo): void {
    const pid = typeof info.pid === 'number' ? info.pid : null;
    if (info.id !== session.ptyId || pid !== session.pid) this.resetIdentity(session);
    session.ptyId = info.id;
    session.pid = pid;
    session.shellFlavor = info.shellFlavor ?? session.shellFlavor ?? this.links.shellFlavor();
    const lease = this.leaseOf(session);
    if (info.view && isTerminalView(info.view)) lease?.receive(info.view);
    else if (typeof info.cols === 'number' && typeof info.rows === 'number' && !lease?.owns) {
      this.applyView(session, { id: info.id, cols: info.cols, rows: info.rows, owner: 'local', leaseId: 0, revision: 0 });
    }
  }

  // Binding a process.

  async startProcess(session: TerminalSession): Promise<void> {
    if (session.spawning) return;
    this.resetIdentity(session);
    session.ptyId = null;
    session.pid = null;
    session.error = null;
    session.exitCode = null;
    session.signal = null;
    session.early = false;
    session.spawning = true;
    const token = {};
    session.spawnToken = token;
    session.output.restart();
    this.setStatus(session, 'starting');
    try {
      const channel = await this.openChannel(session, token);
      if (channel === 'stale') return;
      if (channel === null) throw new Error(t('terminal.common.desktopOnly'));
      this.keepChannel(session, channel);
      const { cols, rows } = session.surface.cols && session.surface.rows ? session.surface : DEFAULT_SIZE;
      const cursor = session.surface.cursor();
      const info = await this.context.native.invoke<TerminalInfo>('pty_spawn', {
        cwd: session.cwd,
        cols,
        rows,
        cursorRow: cursor.row || 1,
        cursorCol: cursor.col || 1,
        tag: session.id,
        onOutput: channel,
      });
      if (session.spawnToken !== token) return;
      this.bind(session, info);
      this.store.rememberRecent(session.cwd);
      this.store.persist();
      this.links.bound();
    } catch (error) {
      if (session.spawnToken !== token) return;
      this.disposeChannel(session);
      session.error = messageOf(error);
      this.setStatus(session, 'error');
      this.context.emit({ type: 'error', message: session.error });
    } finally {
      if (session.spawnToken === token) session.spawning = false;
    }
  }

  async attachProcess(session: TerminalSession, ptyId: number | null = session.ptyId): Promise<void> {
    if (session.spawning || ptyId === null || session.closed) return;
    session.output.rebind();
    session.spawning = true;
    const token = {};
    session.spawnToken = token;
    try {
      const channel = await this.openChannel(session, token);
      if (channel === 'stale') return;
      if (channel === null) throw new Error(t('terminal.common.desktopOnly'));
      this.keepChannel(session, channel);
      session.ptyId = ptyId;
      const info = await this.context.native.invoke<TerminalInfo>('pty_attach', { id: ptyId, onOutput: channel });
      if (session.spawnToken !== token) return;
      this.bind(session, info);
      this.links.bound();
    } catch (error) {
      if (session.spawnToken !== token) return;
      session.error = messageOf(error);
      this.setStatus(session, 'error');
    } finally {
      if (session.spawnToken === token) session.spawning = false;
    }
  }

  // Ends the session's process; false (with an error event) when the native side refused.
  async kill(session: TerminalSession): Promise<boolean> {
    if (session.ptyId === null) return true;
    try {
      await this.context.native.invoke('pty_kill', { id: session.ptyId });
      session.spawnToken = null;
      session.ptyId = null;
      return true;
    } catch (error) {
      this.context.emit({ type: 'error', message: messageOf(error) });
      return false;
    }
  }

  finishProcess(session: TerminalSession, code: unknown, signal: unknown, early: unknown): void {
    if (session.status !== 'running' && session.status !== 'starting' && session.status !== 'disconnected') return;
    session.output.rebind();
    session.exitCode = typeof code === 'number' && Number.isFinite(code) ? code : -1;
    session.signal = typeof signal === 'string' ? signal : null;
    session.early = early === true;
    this.resetIdentity(session);
    session.ptyId = null;
    session.pid = null;
    session.spawnToken = null;
    session.spawning = false;
    session.activity = null;
    session.jobStartedAt = null;
    const failed = session.exitCode !== 0;
    session.attention = {
      kind: failed ? 'error' : 'exited',
      message: failed ? t('terminal.session.endedCode', { code: session.exitCode }) : t('terminal.session.processFinished'),
      at: this.context.now(),
    };
    this.setStatus(session, 'exited');
  }

  // "pty://exit": the channel's own exit message normally comes first; the event ends a session
  // only when that message has not come a moment later.
  onExitEvent(payload: unknown): void {
    if (!isRecord(payload) || typeof payload.id !== 'number') return;
    const id = payload.id;
    for (const session of this.store.sessions.values()) {
      if (session.ptyId !== id || session.status !== 'running') continue;
      this.context.timers.setTimeout(() => {
        if (session.ptyId === id && session.status === 'running') this.finishProcess(session, payload.code, payload.signal, payload.early);
      }, EXIT_CONFIRM_MS);
    }
  }

  onViewEvent(payload: unknown): void {
    if (!isTerminalView(payload)) return;
    for (const session of this.store.sessions.values()) if (session.ptyId === payload.id) this.leaseOf(session)?.receive(payload);
  }

  // The phone's bridge connection is gone: no session is bound any more, and every answer of the
  // old connection is dropped.
  connectionLost(): void {
    for (const session of this.store.sessions.values()) {
      this.resetIdentity(session);
      session.spawnToken = null;
      session.spawning = false;
      session.agentTurn = null;
      session.outputAgeMs = null;
      session.metricsAt = 0;
      session.evidenceSince = this.context.now();
      if (session.ptyId !== null) this.setStatus(session, 'disconnected');
    }
  }

  disposeChannel(session: TerminalSession): void {
    (session.outputChannel as { dispose?: () => void } | null)?.dispose?.();
    session.outputChannel = null;
    session.channelId = null;
  }

  // The view lease and sizing.

  leaseOf(session: TerminalSession): ViewLease | null {
    if (session.ptyId === null) return null;
    if (session.viewport && session.viewport.id === session.ptyId) return session.viewport;
    session.viewport?.invalidate();
    session.viewport = new ViewLease(
      session.ptyId,
      {
        send: (command, args) => this.context.native.invoke(command, args),
        applyView: (view) => this.applyView(session, view),
        changed: () => this.context.emit({ type: 'viewport', id: session.id }),
        resting: () => this.desktop && !this.context.signals.windowFocused(),
      },
      this.context.timers,
    );
    return session.viewport;
  }

  async requestTerminalControl(id: string): Promise<void> {
    const session = this.store.getSession(id);
    if (!session || !session.host || session.status !== 'running' || !this.context.signals.documentVisible()) return;
    if (this.context.demo) {
      this.fitSession(session);
      return;
    }
    if (!this.supportsPhoneTerminal()) return;
    const size = this.proposeSize(session);
    if (!size) return;
    await this.leaseOf(session)?.claim(size);
  }

  surfaceResized(session: TerminalSession, cols: number, rows: number): void {
    if (session.applyingView || session.ptyId === null || session.status !== 'running') return;
    if (this.desktop) {
      this.leaseOf(session)?.noteSize({ cols, rows });
      this.context.native.invoke('pty_resize', { id: session.ptyId, cols, rows }).catch(() => {});
    } else this.leaseOf(session)?.resize({ cols, rows }).catch(() => {});
  }

  // Resizes the terminal without telling the native side, which gave the size.
  resizeQuietly(session: TerminalSession, cols: number, rows: number): void {
    session.applyingView = true;
    try {
      session.surface.resize(cols, rows);
    } finally {
      session.applyingView = false;
    }
  }

  fitSession(session: TerminalSession): void {
    if (this.context.phone && !this.context.demo && session.status !== 'exited' && session.status !== 'error' && !session.viewport?.owns) return;
    const host = session.host;
    const element = session.surface.element;
    if (!host || !element || !element.isConnected || !host.contains(element)) return;
    if (host.clientWidth < MIN_HOST.width || host.clientHeight < MIN_HOST.height) return;
    if (this.desktop && session.viewport?.latest?.owner === 'remote') {
      const size = this.proposeSize(session);
      if (size && session.ptyId !== null) this.context.native.invoke('pty_resize', { id: session.ptyId, ...size }).catch(() => {});
      return;
    }
    try {
      session.surface.fitTo(host);
    } catch {
      // A terminal that cannot measure itself keeps its size.
    }
  }

  fitAndResize(id: string): void {
    const session = this.store.getSession(id);
    if (!session) return;
    if (session.fitTimer !== null) this.context.timers.clearTimeout(session.fitTimer);
    session.fitTimer = this.context.timers.setTimeout(() => {
      session.fitTimer = null;
      this.fitSession(session);
    }, FIT_DEBOUNCE_MS);
  }

  private bind(session: TerminalSession, info: TerminalInfo): void {
    this.applyTerminalInfo(session, info);
    session.reattachAttempt = 0;
    this.setStatus(session, 'running');
    this.fitSession(session);
    if (this.context.phone && session.host) this.requestTerminalControl(session.id).catch(() => {});
  }

  private applyView(session: TerminalSession, view: TerminalView): void {
    const { cols, rows } = clampSize(view);
    if (session.surface.cols === cols && session.surface.rows === rows) return;
    this.resizeQuietly(session, cols, rows);
  }

  private proposeSize(session: TerminalSession): TerminalSize | null {
    const host = session.host;
    if (!host || host.clientWidth < MIN_HOST.width) return null;
    const size = session.surface.proposeSize(host);
    return size ? clampSize(size) : null;
  }

  private async openChannel(session: TerminalSession, token: object): Promise<PageChannel | null | 'stale'> {
    const channel = await this.context.native.createChannel((message) => this.handleMessage(session, token, message));
    if (session.spawnToken !== token) {
      (channel as { dispose?: () => void } | null)?.dispose?.();
      return 'stale';
    }
    return channel;
  }

  private keepChannel(session: TerminalSession, channel: PageChannel): void {
    (session.outputChannel as { dispose?: () => void } | null)?.dispose?.();
    session.outputChannel = channel;
    const id = (channel as { id?: unknown }).id;
    session.channelId = typeof id === 'number' ? id : null;
  }

  private handleMessage(session: TerminalSession, token: object, message: unknown): void {
    if (session.spawnToken !== token) return;
    const bytes = bytesOfMessage(message);
    if (bytes) {
      this.writeChunk(session, token, session.output.plan(bytes));
      return;
    }
    if (!isRecord(message)) return;
    switch (message.type) {
      case 'replay':
        session.output.replayHeader(message.offset, message.length);
        return;
      case 'detached':
        session.spawnToken = null;
        session.output.rebind();
        this.setStatus(session, 'disconnected');
        this.scheduleReattach(session);
        return;
      case 'exit':
        this.finishProcess(session, message.code, message.signal, message.early);
        return;
      default:
        return;
    }
  }

  private writeChunk(session: TerminalSession, token: object, plan: ChunkPlan): void {
    session.surface.write(plan.shown, () => {
      if (session.spawnToken === token) session.output.consumed(plan);
      else if (plan.endsReplay) session.output.replaying = false;
    });
    if (!plan.duringReplay) this.links.output(session);
  }

  private scheduleReattach(session: TerminalSession): void {
    if (!this.context.phone || !this.context.bridge?.connected()) return;
    const delay = REATTACH_DELAYS_MS[Math.min(Math.max(session.reattachAttempt, 0), REATTACH_DELAYS_MS.length - 1)]!;
    session.reattachAttempt++;
    if (session.reattachTimer !== null) this.context.timers.clearTimeout(session.reattachTimer);
    session.reattachTimer = this.context.timers.setTimeout(() => {
      session.reattachTimer = null;
      void this.attachProcess(session, session.ptyId);
    }, delay);
  }
}
