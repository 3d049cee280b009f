// Binding sessions to native terminals: starting and re-attaching processes over an output
// channel, the channel's messages, exits, the view lease and sizing, input, and showing terminals.
// Every step that resumes after an await goes on only while the session's spawn token is the one
// it started with.

import { t } from '../../shared/locale';
import type { PageChannel } from '../../shared/native';
import { quoteShellArg } from '../workspace/paths';
import { ViewLease, isTerminalView, type TerminalSize, type TerminalView } from './lease';
import { bytesOfMessage, type ChunkPlan } from './output';
import type { SessionStatus, SurfaceEvents, TerminalSession } from './session';
import {
  DEFAULT_SIZE,
  EXIT_CONFIRM_MS,
  FIT_DEBOUNCE_MS,
  MIN_HOST,
  REATTACH_DELAYS_MS,
  clampSize,
  isRecord,
  messageOf,
  type TerminalInfo,
} from './link';
import { SessionState } from './state';

export abstract class ProcessBinding extends SessionState {
  protected surfaceEvents(session: TerminalSession): SurfaceEvents {
    return {
      data: (text: string) => this.typed(session, text),
      binary: (data: string) => this.typedBinary(session, data),
      resized: (cols: number, rows: number) => this.surfaceResized(session, cols, rows),
      bell: () => {
        if (!session.output.replaying) this.raiseAttention(session, 'bell', t('terminal.session.needsAttention'));
      },
      notify: (text: string) => {
        if (!session.output.replaying) this.raiseAttention(session, 'notify', text || t('terminal.session.notification'));
      },
      pointerDown: () => {
        this.requestTerminalControl(session.id).catch((error) => this.emit({ type: 'error', message: messageOf(error) }));
      },
    };
  }

  // Binding a process.

  protected setStatus(session: TerminalSession, status: SessionStatus): void {
    session.status = status;
    this.emit({ type: 'activity', id: session.id });
    this.emit({ type: 'sessions' });
    if (this.phone && (status === 'exited' || status === 'error')) this.fitSession(session);
  }

  protected resetIdentity(session: TerminalSession): void {
    session.viewport?.invalidate();
    session.viewport = null;
    session.identityEpoch++;
    session.publishedPresentation = null;
    session.presentationRequest = null;
  }

  leaseOf(session: TerminalSession): ViewLease | null {
    if (session.ptyId === null) return null;
    if (session.viewport && session.viewport.id === session.ptyId) return session.viewport;
    session.viewport?.invalidate();
    session.viewport = new ViewLease(
      session.ptyId,
      {
        send: (command, args) => this.native.invoke(command, args),
        applyView: (view) => this.applyView(session, view),
        changed: () => this.emit({ type: 'viewport', id: session.id }),
      },
      this.timers,
    );
    return session.viewport;
  }

  protected applyView(session: TerminalSession, view: TerminalView): void {
    const { cols, rows } = clampSize(view);
    if (session.surface.cols === cols && session.surface.rows === rows) return;
    session.applyingView = true;
    try {
      session.surface.resize(cols, rows);
    } finally {
      session.applyingView = false;
    }
  }

  applyTerminalInfo(session: TerminalSession, info: TerminalInfo): void {
    const pid = typeof info.pid === 'number' ? info.pid : null;
    if (info.id !== session.ptyId || pid !== session.pid) this.resetIdentity(session);
    session.ptyId = info.id;
    session.pid = pid;
    session.shellFlavor = info.shellFlavor ?? session.shellFlavor ?? this.shellFlavor();
    const lease = this.leaseOf(session);
    if (info.view && isTerminalView(info.view)) lease?.receive(info.view);
    else if (typeof info.cols === 'number' && typeof info.rows === 'number' && !lease?.owns) {
      this.applyView(session, { id: info.id, cols: info.cols, rows: info.rows, owner: 'local', leaseId: 0, revision: 0 });
    }
  }

  protected async openChannel(session: TerminalSession, token: object): Promise<PageChannel | null | 'stale'> {
    const channel = await this.native.createChannel((message) => this.handleMessage(session, token, message));
    if (session.spawnToken !== token) {
      (channel as { dispose?: () => void } | null)?.dispose?.();
      return 'stale';
    }
    return channel;
  }

  protected keepChannel(session: TerminalSession, channel: PageChannel): void {
    (session.outputChannel as { dispose?: () => void } | null)?.dispose?.();
    session.outputChannel = channel;
    const id = (channel as { id?: unknown }).id;
    session.channelId = typeof id === 'number' ? id : null;
  }

  protected disposeChannel(session: TerminalSession): void {
    (session.outputChannel as { dispose?: () => void } | null)?.dispose?.();
    session.outputChannel = null;
    session.channelId = null;
  }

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
      const info = await this.native.invoke<TerminalInfo>('pty_spawn', {
        cwd: session.cwd,
        cols,
        rows,
        cursorRow: cursor.row || 1,
        cursorCol: cursor.col || 1,
        tag: session.id,
        onOutput: channel,
      });
      if (session.spawnToken !== token) return;
      this.applyTerminalInfo(session, info);
      session.reattachAttempt = 0;
      this.setStatus(session, 'running');
      this.fitSession(session);
      if (this.phone && session.host) this.requestTerminalControl(session.id).catch(() => {});
      this.rememberRecent(session.cwd);
      this.persist();
      this.startMetricsLoop();
    } catch (error) {
      if (session.spawnToken !== token) return;
      this.disposeChannel(session);
      session.error = messageOf(error);
      this.setStatus(session, 'error');
      this.emit({ type: 'error', message: session.error });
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
      const info = await this.native.invoke<TerminalInfo>('pty_attach', { id: ptyId, onOutput: channel });
      if (session.spawnToken !== token) return;
      this.applyTerminalInfo(session, info);
      session.reattachAttempt = 0;
      this.setStatus(session, 'running');
      this.fitSession(session);
      if (this.phone && session.host) this.requestTerminalControl(session.id).catch(() => {});
      this.startMetricsLoop();
    } catch (error) {
      if (session.spawnToken !== token) return;
      session.error = messageOf(error);
      this.setStatus(session, 'error');
    } finally {
      if (session.spawnToken === token) session.spawning = false;
    }
  }

  protected handleMessage(session: TerminalSession, token: object, message: unknown): void {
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

  protected writeChunk(session: TerminalSession, token: object, plan: ChunkPlan): void {
    session.surface.write(plan.shown, () => {
      if (session.spawnToken === token) session.output.consumed(plan);
      else if (plan.endsReplay) session.output.replaying = false;
    });
    if (!plan.duringReplay) this.sawOutput(session);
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
      at: this.now(),
    };
    this.setStatus(session, 'exited');
  }

  protected onExitEvent(payload: unknown): void {
    if (!isRecord(payload) || typeof payload.id !== 'number') return;
    const id = payload.id;
    for (const session of this.sessions.values()) {
      if (session.ptyId !== id || session.status !== 'running') continue;
      this.timers.setTimeout(() => {
        if (session.ptyId === id && session.status === 'running') this.finishProcess(session, payload.code, payload.signal, payload.early);
      }, EXIT_CONFIRM_MS);
    }
  }

  protected onViewEvent(payload: unknown): void {
    if (!isTerminalView(payload)) return;
    for (const session of this.sessions.values()) if (session.ptyId === payload.id) this.leaseOf(session)?.receive(payload);
  }

  // Input and sizing.

  supportsPhoneTerminal(): boolean {
    return this.demo || !this.phone || (this.bridge?.terminalFeature() ?? false);
  }

  // The phone's bridge changed state. Connected: the live list is read again. Anything else: a new
  // connection epoch begins, and every session counts as not alive until a later list shows it.
  bridgeStateChanged(state: string): void {
    if (!this.phone) return;
    if (state === 'connected') {
      this.synchronise().catch(() => {});
      return;
    }
    this.connectionEpoch++;
    for (const session of this.sessions.values()) {
      this.resetIdentity(session);
      session.spawnToken = null;
      session.spawning = false;
      session.agentTurn = null;
      session.outputAgeMs = null;
      session.metricsAt = 0;
      session.evidenceSince = this.now();
      if (session.ptyId !== null) this.setStatus(session, 'disconnected');
    }
  }

  protected scheduleReattach(session: TerminalSession): void {
    if (!this.phone || !this.bridge?.connected()) return;
    const delay = REATTACH_DELAYS_MS[Math.min(Math.max(session.reattachAttempt, 0), REATTACH_DELAYS_MS.length - 1)]!;
    session.reattachAttempt++;
    if (session.reattachTimer !== null) this.timers.clearTimeout(session.reattachTimer);
    session.reattachTimer = this.timers.setTimeout(() => {
      session.reattachTimer = null;
      void this.attachProcess(session, session.ptyId);
    }, delay);
  }

  protected proposeSize(session: TerminalSession): TerminalSize | null {
    const host = session.host;
    if (!host || host.clientWidth < MIN_HOST.width) return null;
    const size = session.surface.proposeSize(host);
    return size ? clampSize(size) : null;
  }

  async requestTerminalControl(id: string): Promise<void> {
    const session = this.getSession(id);
    if (!session || !session.host || session.status !== 'running' || !this.signals.documentVisible()) return;
    if (this.demo) {
      this.fitSession(session);
      return;
    }
    if (!this.supportsPhoneTerminal()) return;
    const size = this.proposeSize(session);
    if (!size) return;
    await this.leaseOf(session)?.claim(size);
  }

  sendInput(session: TerminalSession, data: string, binary = false): Promise<boolean> {
    const write = (async () => {
      const identity = this.identityKey(session);
      if (this.supportsPhoneTerminal() && !this.demo) {
        await this.requestTerminalControl(session.id);
        if (this.identityKey(session) !== identity || !session.host || !session.viewport?.owns) return false;
      }
      if (session.ptyId === null) return false;
      const args: Record<string, unknown> = { id: session.ptyId, data };
      if (binary) args.binary = true;
      await this.native.invoke('pty_write', args);
      return true;
    })().catch((error: unknown) => {
      this.emit({ type: 'error', message: messageOf(error) });
      return false;
    });
    session.lastWrite = write;
    return write;
  }

  protected typed(session: TerminalSession, text: string): void {
    if (session.ptyId === null || session.status !== 'running' || session.output.replaying) return;
    if (session.attention) this.clearAttention(session);
    void this.sendInput(session, text);
  }

  // Only legacy mouse reports travel as bytes; other byte data has no reader on the other side.
  protected typedBinary(session: TerminalSession, data: string): void {
    if (!data.startsWith('\x1b[M')) return;
    if (session.ptyId === null || session.status !== 'running' || session.output.replaying) return;
    void this.sendInput(session, data, true);
  }

  protected surfaceResized(session: TerminalSession, cols: number, rows: number): void {
    if (session.applyingView || session.ptyId === null || session.status !== 'running') return;
    if (this.desktop()) this.native.invoke('pty_resize', { id: session.ptyId, cols, rows }).catch(() => {});
    else this.leaseOf(session)?.resize({ cols, rows }).catch(() => {});
  }

  fitSession(session: TerminalSession): void {
    if (this.phone && !this.demo && session.status !== 'exited' && session.status !== 'error' && !session.viewport?.owns) return;
    const host = session.host;
    const element = session.surface.element;
    if (!host || !element || !element.isConnected || !host.contains(element)) return;
    if (host.clientWidth < MIN_HOST.width || host.clientHeight < MIN_HOST.height) return;
    if (this.desktop() && session.viewport?.latest?.owner === 'remote') {
      const size = this.proposeSize(session);
      if (size && session.ptyId !== null) this.native.invoke('pty_resize', { id: session.ptyId, ...size }).catch(() => {});
      return;
    }
    try {
      session.surface.fitTo(host);
    } catch {
      // A terminal that cannot measure itself keeps its size.
    }
  }

  fitAndResize(id: string): void {
    const session = this.getSession(id);
    if (!session) return;
    if (session.fitTimer !== null) this.timers.clearTimeout(session.fitTimer);
    session.fitTimer = this.timers.setTimeout(() => {
      session.fitTimer = null;
      this.fitSession(session);
    }, FIT_DEBOUNCE_MS);
  }

  // Showing terminals.

  hostTerminal(id: string, element: HTMLElement): void {
    const session = this.getSession(id);
    if (!session) return;
    const previous = this.getSession(this.hostedId);
    if (previous && previous !== session) this.park(previous);
    session.surface.mount(element);
    session.host = element;
    this.hostedId = session.id;
    if (!this.phone) session.surface.setGpu(true);
    this.fitSession(session);
    if (this.desktop() && this.selectedId === session.id) session.surface.focus();
    if (session.status === 'disconnected' && session.ptyId !== null && !session.spawning) void this.attachProcess(session);
  }

  protected park(session: TerminalSession): void {
    session.viewport?.release();
    session.surface.setGpu(false);
    session.surface.mount(null);
    session.host = null;
    if (this.hostedId === session.id) this.hostedId = null;
  }

  releaseTerminal(id: string): void {
    const session = this.getSession(id);
    if (session) this.park(session);
  }

  setViewMounted(mounted: boolean): void {
    this.viewMounted = mounted;
    this.viewVisible = mounted && this.signals.documentVisible();
    this.callHook(this.browserHooks.visibility, this.viewVisible);
    if (mounted) {
      this.startMetricsLoop();
      this.clearSelectedAttentionInView();
    }
  }

  // The document was shown or hidden, or the window gained or lost focus.
  pageChanged(): void {
    const visible = this.viewMounted && this.signals.documentVisible();
    if (visible !== this.viewVisible) this.callHook(this.browserHooks.visibility, visible);
    this.viewVisible = visible;
    if (!visible) for (const session of this.sessions.values()) session.viewport?.release();
    this.clearSelectedAttentionInView();
  }

  focusTerminal(id: string | null = this.selectedId): void {
    const session = this.getSession(id);
    if (session?.host) session.surface.focus();
  }

  terminalHasFocus(id: string | null = this.selectedId): boolean {
    return this.getSession(id)?.surface.hasFocus() ?? false;
  }

  protected runningWithPty(session: TerminalSession | null): session is TerminalSession {
    return session !== null && session.status === 'running' && session.ptyId !== null;
  }

  async insertText(id: string, text: string): Promise<boolean> {
    const session = this.getSession(id);
    if (!this.runningWithPty(session)) return false;
    const sent = await this.sendInput(session, text);
    session.surface.focus();
    return sent;
  }

  sendKey(id: string, data: string): Promise<boolean> {
    const session = this.getSession(id);
    return this.runningWithPty(session) ? this.sendInput(session, data) : Promise.resolve(false);
  }

  pasteText(id: string, text: string): void {
    const session = this.getSession(id);
    if (session?.status === 'running') session.surface.paste(text);
  }

  insertPaths(id: string, paths: readonly string[]): boolean {
    const session = this.getSession(id);
    if (session?.status !== 'running') return false;
    // A path with a control character would run as a command line of its own.
    const clean = paths.filter((path) => typeof path === 'string' && path !== '' && !/[\x00-\x1f\x7f]/.test(path));
    if (clean.length === 0) return false;
    session.surface.paste(`${clean.map((path) => quoteShellArg(path, session.shellFlavor)).join(' ')} `);
    session.surface.focus();
    return true;
  }

  bracketedPaste(id: string): boolean {
    return this.getSession(id)?.surface.bracketedPaste() ?? false;
  }

  // Pastes a prompt and, once it is written, presses Enter; false when nothing was sent.
  async submitText(id: string, text: string, { enter = false }: { enter?: boolean } = {}): Promise<boolean> {
    const session = this.getSession(id);
    if (!this.runningWithPty(session) || session.output.replaying || text === '') return false;
    if (this.supportsPhoneTerminal() && !this.demo) {
      try {
        await this.requestTerminalControl(id);
      } catch {
        return false;
      }
      if (!session.host || !session.viewport?.owns) return false;
    }
    const before = session.lastWrite;
    session.surface.paste(text);
    const written = session.lastWrite !== before && session.lastWrite ? await session.lastWrite : false;
    if (written && enter) return this.sendInput(session, '\r');
    return written;
  }

  // Drops paths into a session that may not be shown yet: it is selected, and the paths go in once
  // its terminal is in the view.
  async deliverPaths(id: string, paths: readonly string[]): Promise<boolean> {
    const session = this.getSession(id);
    if (session?.status !== 'running') return false;
    this.selectSession(id);
    for (let attempt = 0; attempt < 40; attempt++) {
      if (this.hostedId === id && session.host) return this.insertPaths(id, paths);
      await new Promise((resolve) => this.timers.setTimeout(() => resolve(undefined), 50));
      if (session.closed) return false;
    }
    return false;
  }

  watchTail(id: string, listener: (tail: { detached: boolean; fresh: boolean }) => void): () => void {
    return this.getSession(id)?.surface.watchTail(listener) ?? (() => {});
  }

  scrollToBottom(id: string): void {
    this.getSession(id)?.surface.scrollToBottom();
  }

  terminalRenderer(): { webgl: boolean; gpu: string; software: boolean } {
    return { webgl: this.getSession(this.hostedId)?.surface.gpu ?? false, ...this.renderer() };
  }

  protected abstract sawOutput(session: TerminalSession): void;

  abstract startMetricsLoop(): void;

  abstract synchronise(): Promise<void>;
}
