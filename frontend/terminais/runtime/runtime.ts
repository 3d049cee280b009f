// The one owner of terminal sessions on a page. Views read its sessions, call its operations and
// hear about changes through coalesced session events; everything the native side says about a
// terminal (output, views, exits, the live list) comes in here.
//
// Every asynchronous step is guarded: a binding attempt carries a spawn token, a lease its epoch,
// a presentation its identity key, the live list the connection epoch. An answer whose guard
// changed meanwhile is dropped.

import { t } from '../../shared/locale';
import { baseName, normalizePath } from '../../shared/native';
import { sessionColor } from './colors';
import {
  IDLE_STATE,
  JOB_NOTICE_MS,
  METRICS_FIRST_TICK_MS,
  METRICS_PERIOD_MS,
  METRICS_SLOW_PERIOD_MS,
  USAGE_MIN_GAP_MS,
  activityFrom,
  classifyActivity,
  clockTime,
  dayMonth,
  describeStatus,
  sameDay,
  sameForeground,
  usageFingerprint,
  usageKey,
  type ActivityState,
  type SessionStatusLabel,
  type TerminalMetrics,
  type UsageRecord,
} from './metrics';
import { bytesOfMessage } from './output';
import type { SessionStatus, TerminalSession } from './session';
import { loadStore, type StoredSession } from './store';
import {
  ACTIVITY_EMIT_GAP_MS,
  DIM,
  IDLE_RECHECK_MS,
  PLAIN,
  RESUME_MAX_POLLS,
  RESUME_POLL_MS,
  RESUME_QUIET_POLLS,
  SYNC_PERIOD_MS,
  isRecord,
  messageOf,
  type SavedRecord,
  type TerminalInfo,
} from './link';
import { ProcessBinding } from './binding';

export type { NativeLink, PageSignals, RuntimeOptions, TerminalInfo, SavedRecord, BrowserHooks, DocgraphHooks } from './link';
export { SAVE_DELAY_MS, SYNC_PERIOD_MS, EXIT_CONFIRM_MS, REATTACH_DELAYS_MS, DEFAULT_SIZE } from './link';

export class TerminalRuntime extends ProcessBinding {
  // Start-up.

  hydrate(): Promise<void> {
    return (this.hydrating ??= this.runHydrate());
  }

  private async runHydrate(): Promise<void> {
    if (this.demo) {
      await this.demoStart?.(this);
      this.hydrated = true;
      this.emit({ type: 'sessions' });
      return;
    }
    if (!this.reachable()) {
      this.hydrated = true;
      this.emit({ type: 'sessions' });
      return;
    }
    await this.listenOnce();
    if (this.desktop()) {
      const read = loadStore(this.storeKey, this.area());
      if (!read.ok) {
        this.storeUnreadable = { text: read.text };
        console.error('[terminais] sessões salvas ilegíveis', read.error);
      }
      for (const stored of read.store.sessions) {
        if (typeof stored.cwd !== 'string' || stored.cwd === '') continue;
        if (typeof stored.id === 'string' && this.sessions.has(stored.id)) continue;
        const session = this.createSession(stored as StoredSession, 'disconnected');
        this.order.push(session.id);
      }
      const selected = read.store.selectedId;
      this.selectedId = selected && this.sessions.has(selected) ? selected : (this.order[0] ?? null);
    }
    if (this.syncTimer === null) {
      const tick = () => {
        this.syncTimer = this.timers.setTimeout(tick, SYNC_PERIOD_MS);
        if (this.linked() && this.signals.documentVisible()) this.synchronise().catch(() => {});
      };
      this.syncTimer = this.timers.setTimeout(tick, SYNC_PERIOD_MS);
    }
    if (this.linked()) {
      try {
        await this.synchronise();
      } catch (error) {
        this.emit({ type: 'error', message: messageOf(error) });
      }
    }
    this.hydrated = true;
    this.emit({ type: 'sessions' });
    this.startMetricsLoop();
    if (this.desktop()) void this.restoreAll();
  }

  private linked(): boolean {
    return !this.phone || (this.bridge?.connected() ?? false);
  }

  async pickAndOpen(defaultFolder?: string, options: Parameters<TerminalRuntime['openSession']>[1] = {}): Promise<string | null> {
    const folder = await this.pickFolder({ title: t('terminal.session.openAt'), defaultPath: defaultFolder });
    return folder ? this.openSession(folder, options) : null;
  }

  private async listenOnce(): Promise<void> {
    const listen = async (event: string, handler: (payload: unknown) => void) => {
      try {
        this.unlisteners.push(await this.native.listen(event, handler));
      } catch (error) {
        console.error('[terminais]', event, error);
      }
    };
    await listen('pty://view', (payload) => this.onViewEvent(payload));
    await listen('pty://exit', (payload) => this.onExitEvent(payload));
    if (this.native.isNative()) await listen('fs://change', (payload) => this.watches.dispatch(payload));
  }

  async synchronise(): Promise<void> {
    if (this.demo || this.syncing) return;
    this.syncing = true;
    try {
      await this.synchroniseOnce();
    } finally {
      this.syncing = false;
    }
  }

  private async synchroniseOnce(): Promise<void> {
    const epoch = this.connectionEpoch;
    const before = new Map([...this.sessions.values()].map((session) => [session, { ptyId: session.ptyId, token: session.spawnToken }]));
    const answer = await this.native.invoke<TerminalInfo[] | null>('pty_list');
    if (this.connectionEpoch !== epoch) return;
    const live = Array.isArray(answer) ? answer.filter((info) => isRecord(info) && typeof info.id === 'number') : [];
    const updated: TerminalSession[] = [];
    const reattach: TerminalSession[] = [];
    for (const info of live) {
      let session =
        [...this.sessions.values()].find((entry) => entry.ptyId === info.id) ??
        (info.tag ? this.getSession(info.tag) : [...this.sessions.values()].find((entry) => entry.ptyId === null && !entry.spawning && entry.cwd === normalizePath(info.cwd ?? '')));
      if (session?.spawning) continue;
      if (!session) {
        const id = info.tag && !this.sessions.has(info.tag) ? info.tag : undefined;
        session = this.createSession({ id, cwd: info.cwd ?? '' } as StoredSession, 'disconnected');
        this.order.push(session.id);
      }
      if (session.ptyId !== info.id || session.pid !== (info.pid ?? null)) {
        session.surface.clear();
        session.output.restart();
        session.spawnToken = null;
      }
      const presentation = info.presentation;
      if (presentation && typeof presentation.revision === 'number' && presentation.revision > session.presentationRevision) {
        session.presentationRevision = presentation.revision;
        if (typeof presentation.name === 'string' && presentation.name !== '') session.name = presentation.name;
        session.subtitle = typeof presentation.subtitle === 'string' ? presentation.subtitle : '';
        session.color = sessionColor(presentation.color);
        session.pinned = Boolean(presentation.pinned);
        if (typeof presentation.order === 'number') session.remoteOrder = presentation.order;
        updated.push(session);
      }
      this.applyTerminalInfo(session, info);
      session.ptyAliveEpoch = epoch;
      if ((session.spawnToken === null || session.status !== 'running') && session.status !== 'error') {
        const hidden = session.status === 'disconnected' && !session.host && session.id !== this.selectedId;
        if (!(hidden && this.phone)) reattach.push(session);
      }
    }
    for (const session of reattach) await this.attachProcess(session, session.ptyId);
    if (updated.length) {
      for (const session of updated) {
        session.publishedPresentation = JSON.stringify([this.identityKey(session), this.presentationOf(session, this.order.indexOf(session.id))]);
      }
      this.persist();
    }
    const liveIds = new Set(live.map((info) => info.id));
    for (const [session, was] of before) {
      if (session.closed || session.spawning || was.ptyId === null || was.ptyId !== session.ptyId || was.token !== session.spawnToken) continue;
      if (!liveIds.has(session.ptyId)) this.finishProcess(session, 0, null, false);
    }
    if (this.selectedId === null && this.order.length) this.selectedId = this.order[0]!;
    this.persist();
    this.emit({ type: 'sessions' });
    if (this.metricsEpoch !== epoch) {
      this.metricsEpoch = epoch;
      void this.takeMetrics();
    }
    this.startMetricsLoop();
  }

  // Saved sessions.

  private async restoreAll(): Promise<void> {
    for (const id of [...this.order]) {
      const session = this.getSession(id);
      if (session?.status === 'disconnected') await this.restoreSaved(session);
    }
    if (this.storeUnreadable) {
      console.error('[terminais] sessões salvas ilegíveis: nenhum histórico é apagado');
      return;
    }
    this.native.invoke('pty_prune', { keep: [...this.order] }).catch(() => {});
  }

  restoreSaved(session: TerminalSession): Promise<SavedRecord | null> {
    if (!this.desktop() || this.demo) return Promise.resolve(null);
    return (session.restoring ??= this.restoreOnce(session)) as Promise<SavedRecord | null>;
  }

  private async restoreOnce(session: TerminalSession): Promise<SavedRecord | null> {
    try {
      const record = await this.native.invoke<SavedRecord | null>('pty_saved', { tag: session.id });
      if (!isRecord(record) || session.closed) return null;
      session.saved = record;
      if (record.historyBytes > 0 && session.status === 'disconnected') {
        const history = bytesOfMessage(await this.native.invoke('pty_saved_history', { tag: session.id }));
        if (history && history.length && session.status === 'disconnected') await this.replayHistory(session, record, history);
      }
      this.emit({ type: 'activity', id: session.id });
      return record;
    } catch (error) {
      console.error('[terminais] histórico da sessão', error);
      return null;
    }
  }

  private replayHistory(session: TerminalSession, record: SavedRecord, history: Uint8Array): Promise<void> {
    const output = session.output;
    output.replaying = true;
    const previous = { cols: session.surface.cols, rows: session.surface.rows };
    const resized = Number.isInteger(record.cols) && Number.isInteger(record.rows) && record.cols >= 2 && record.rows >= 1;
    if (resized) {
      session.applyingView = true;
      session.surface.resize(Math.min(500, record.cols), Math.min(300, record.rows));
      session.applyingView = false;
    }
    session.surface.write(history);
    let line = t('terminal.restore.restored');
    if (typeof record.updatedAtMs === 'number' && record.updatedAtMs > 0) {
      const at = new Date(record.updatedAtMs);
      line += ` ${sameDay(at, new Date(this.now())) ? t('terminal.restore.savedToday', { time: clockTime(at) }) : t('terminal.restore.savedDate', { date: dayMonth(at), time: clockTime(at) })}`;
    }
    return new Promise((resolve) => {
      session.surface.write(`${DIM}${line}${PLAIN}\r\n`, () => {
        output.replaying = false;
        if (resized) {
          session.applyingView = true;
          session.surface.resize(previous.cols, previous.rows);
          session.applyingView = false;
        }
        this.fitSession(session);
        resolve();
      });
    });
  }

  // Opening and ending.

  async openSession(folder: string | null | undefined, options: { name?: string; subtitle?: string; color?: string | null; select?: boolean } = {}): Promise<string | null> {
    if (!this.reachable() && !this.demo) {
      this.emit({ type: 'error', message: t('terminal.common.desktopOnly') });
      return null;
    }
    if (!folder) return null;
    const name = options.name?.trim() ?? '';
    const session = this.createSession({ cwd: folder, name, customName: name !== '', subtitle: options.subtitle?.trim() ?? '', color: options.color ?? null });
    this.order.push(session.id);
    if (options.select !== false || this.selectedId === null) this.selectedId = session.id;
    this.persist();
    this.emit({ type: 'sessions' });
    if (this.demo) this.openDemoSession(session);
    else void this.startProcess(session);
    return session.id;
  }

  private openDemoSession(session: TerminalSession): void {
    session.status = 'running';
    session.activity = { available: false, cpu: null, memory: null, processes: 1, foreground: null, agent: null, profile: null, profileName: null, configDir: null, shellCwd: session.cwd, usage: null };
    session.surface.write(`${DIM}${t('terminal.session.demo', { path: session.cwd })}${PLAIN}\r\n$ `);
    this.emit({ type: 'activity', id: session.id });
  }

  private dimLine(session: TerminalSession, text: string): void {
    session.surface.write(`\r\n${DIM}${text}${PLAIN}\r\n`);
  }

  async reopen(id: string): Promise<void> {
    const session = this.getSession(id);
    if (!session || session.status === 'running' || session.spawning || session.reopening) return;
    session.reopening = true;
    try {
      const wasDisconnected = session.status === 'disconnected';
      const saved = wasDisconnected ? await this.restoreSaved(session) : (session.saved as SavedRecord | null);
      if (session.closed || (session.status as SessionStatus) === 'running' || session.spawning) return;
      if (!wasDisconnected) this.dimLine(session, t('terminal.session.reopened'));
      session.attention = null;
      await this.startProcess(session);
      if (saved?.resume?.command && (session.status as SessionStatus) === 'running') await this.resumeAgent(session, saved.resume);
    } finally {
      session.reopening = false;
    }
  }

  private async resumeAgent(session: TerminalSession, resume: NonNullable<SavedRecord['resume']>): Promise<void> {
    const ptyId = session.ptyId;
    const runs = () => session.ptyId === ptyId && session.status === 'running';
    let last = -1;
    let quiet = 0;
    for (let poll = 0; poll < RESUME_MAX_POLLS; poll++) {
      await new Promise((resolve) => this.timers.setTimeout(() => resolve(undefined), RESUME_POLL_MS));
      if (!runs()) return;
      const offset = session.output.receivedOffset;
      quiet = offset > 0 && offset === last ? quiet + 1 : 0;
      last = offset;
      if (quiet >= RESUME_QUIET_POLLS) break;
    }
    if (!runs()) return;
    try {
      const metrics = await this.native.invoke<TerminalMetrics[]>('pty_metrics');
      const entry = Array.isArray(metrics) ? metrics.find((item) => item?.tag === session.id) : undefined;
      if (entry?.foreground) return;
    } catch {
      // Without metrics the resume goes ahead.
    }
    if (!runs()) return;
    try {
      await this.native.invoke('pty_write', { id: session.ptyId, data: `${resume.command}\r` });
      this.emit({ type: 'notify', message: t('terminal.session.resuming', { agent: resume.agent, name: session.name }), sessionId: session.id });
    } catch (error) {
      this.emit({ type: 'error', message: messageOf(error) });
    }
  }

  private async kill(session: TerminalSession): Promise<boolean> {
    if (session.ptyId === null) return true;
    try {
      await this.native.invoke('pty_kill', { id: session.ptyId });
      session.spawnToken = null;
      session.ptyId = null;
      return true;
    } catch (error) {
      this.emit({ type: 'error', message: messageOf(error) });
      return false;
    }
  }

  async restart(id: string): Promise<void> {
    const session = this.getSession(id);
    if (!session || !(await this.kill(session))) return;
    session.activity = null;
    this.dimLine(session, t('terminal.session.terminalRestarted'));
    session.attention = null;
    await this.startProcess(session);
  }

  async changeDirectory(id: string, folder?: string | null): Promise<void> {
    const session = this.getSession(id);
    if (!session) return;
    const chosen = folder ?? (await this.pickFolder({ title: t('terminal.session.changeFolderTitle'), defaultPath: session.cwd }));
    if (!chosen) return;
    const next = normalizePath(chosen);
    if (next === session.cwd) return;
    if (!(await this.kill(session))) return;
    this.callHook(this.browserHooks.directoryChanged, session);
    session.cwd = next;
    if (!session.customName) session.name = baseName(next) || session.name;
    session.explorer.root = next;
    session.explorer.expanded = new Set([next]);
    session.explorer.revision++;
    this.dimLine(session, t('terminal.session.folderChanged', { path: next }));
    this.persist();
    this.emit({ type: 'explorer', id: session.id });
    await this.startProcess(session);
  }

  async closeSession(id: string): Promise<boolean> {
    const session = this.getSession(id);
    if (!session) return false;
    if (!(await this.kill(session))) return false;
    if (this.desktop() && !this.demo && this.reachable()) this.native.invoke('pty_forget', { tag: session.id }).catch(() => {});
    session.closed = true;
    session.spawnToken = null;
    session.output.cancelAck();
    for (const timer of [session.fitTimer, session.activityTimer, session.idleTimer, session.reattachTimer]) if (timer !== null) this.timers.clearTimeout(timer);
    this.disposeChannel(session);
    this.callHook(this.browserHooks.sessionClosed, session);
    this.callHook(this.docgraphHooks.sessionClosed, session);
    for (const tab of session.editor.tabs.splice(0)) this.disposeTab(session, tab);
    this.watches.releaseSession(session.id);
    session.viewport?.invalidate();
    session.surface.dispose();
    this.sessions.delete(id);
    this.order = this.order.filter((entry) => entry !== id);
    if (this.hostedId === id) this.hostedId = null;
    if (this.selectedId === id) this.selectedId = this.orderedSessions()[0]?.id ?? null;
    this.persist();
    this.emit({ type: 'sessions' });
    return true;
  }

  // Activity and metrics.

  alive(session: TerminalSession): boolean {
    return session.ptyId !== null && (session.status === 'running' || (session.status === 'disconnected' && session.ptyAliveEpoch === this.connectionEpoch));
  }

  protected sawOutput(session: TerminalSession): void {
    session.lastOutputAt = this.now();
    if (!session.activity?.foreground) return;
    if (session.activityTimer === null) {
      this.emit({ type: 'activity', id: session.id });
      session.activityTimer = this.timers.setTimeout(() => {
        session.activityTimer = null;
      }, ACTIVITY_EMIT_GAP_MS);
    }
    if (session.idleTimer !== null) this.timers.clearTimeout(session.idleTimer);
    session.idleTimer = this.timers.setTimeout(() => {
      session.idleTimer = null;
      this.emit({ type: 'activity', id: session.id });
    }, IDLE_RECHECK_MS);
  }

  activityOf(session: TerminalSession): ActivityState {
    if (session.status !== 'running' && !this.alive(session)) return IDLE_STATE;
    let outputAgeMs = session.outputAgeMs;
    if (session.spawnToken !== null && !session.output.replaying && session.lastOutputAt > 0 && session.metricsAt > 0) {
      const pageAge = Math.max(0, session.metricsAt - session.lastOutputAt);
      outputAgeMs = outputAgeMs === null ? pageAge : Math.min(outputAgeMs, pageAge);
    }
    return classifyActivity(
      {
        agentTurn: session.agentTurn,
        foreground: session.activity?.foreground ?? null,
        outputAgeMs,
        cpuPercent: session.activity?.cpu ?? null,
        sampleAt: session.metricsAt || null,
        evidenceSince: session.evidenceSince,
      },
      this.now(),
    );
  }

  isWorking(session: TerminalSession): boolean {
    return this.activityOf(session).animated;
  }

  describe(session: TerminalSession): SessionStatusLabel {
    return describeStatus(
      { status: session.status, alive: this.alive(session), exitCode: session.exitCode, signal: session.signal, activity: session.activity },
      () => this.activityOf(session),
    );
  }

  usageFor(agent: string, profile: string | null): UsageRecord | null {
    return this.aiUsage.get(usageKey(agent, profile)) ?? null;
  }

  startMetricsLoop(): void {
    if (this.metricsTimer !== null) return;
    this.metricsTimer = this.timers.setTimeout(() => void this.metricsTick(), METRICS_FIRST_TICK_MS);
  }

  private async metricsTick(): Promise<void> {
    this.metricsTimer = null;
    if (![...this.sessions.values()].some((session) => this.alive(session))) return;
    if (this.signals.documentVisible()) {
      await this.takeMetrics();
      if (this.now() - this.usageAt > USAGE_MIN_GAP_MS && (await this.refreshUsage())) this.usageAt = this.now();
    }
    if (this.metricsTimer !== null) return;
    const fast = this.viewMounted && this.viewVisible && this.signals.documentVisible();
    this.metricsTimer = this.timers.setTimeout(() => void this.metricsTick(), fast ? METRICS_PERIOD_MS : METRICS_SLOW_PERIOD_MS);
  }

  private async takeMetrics(): Promise<void> {
    if (this.metricsBusy || !this.reachable() || this.demo) return;
    const alive = [...this.sessions.values()].filter((session) => this.alive(session));
    if (alive.length === 0) return;
    this.metricsBusy = true;
    try {
      const answer = await this.native.invoke<TerminalMetrics[]>('pty_metrics');
      if (Array.isArray(answer)) this.applyMetrics(answer);
    } catch {
      for (const session of alive) {
        if (!session.activity) continue;
        session.activity = { ...session.activity, available: false, cpu: null, memory: null };
        this.emit({ type: 'activity', id: session.id });
      }
    } finally {
      this.metricsBusy = false;
    }
  }

  applyMetrics(list: readonly TerminalMetrics[]): void {
    const now = this.now();
    for (const session of this.sessions.values()) {
      if (!this.alive(session)) continue;
      const entry = list.find((item) => item?.tag === session.id) ?? list.find((item) => item?.id === session.ptyId);
      if (!entry) continue;
      const before = session.activity;
      const turnBefore = session.agentTurn;
      const agent = entry.foreground?.agent ?? entry.agent ?? null;
      const usage = agent ? this.usageFor(agent, entry.foreground?.agent ? entry.foreground.profile : entry.agentProfile) : null;
      const next = activityFrom(entry, usage);
      session.activity = next;
      session.metricsAt = now;
      session.agentTurn = entry.agentTurn ?? null;
      session.outputAgeMs = typeof entry.outputAgeMs === 'number' ? entry.outputAgeMs : null;
      const hadJob = before?.foreground ?? null;
      const job = next.foreground;
      const label = job ? (job.agent || job.command || job.name || null) : null;
      if (!hadJob && job) {
        session.jobStartedAt = now;
        session.jobLabel = label;
      } else if (hadJob && !job) {
        const ran = session.jobStartedAt === null ? 0 : now - session.jobStartedAt;
        const name = session.jobLabel;
        session.jobStartedAt = null;
        session.jobLabel = null;
        if (ran >= JOB_NOTICE_MS && !this.inView(session)) {
          this.raiseAttention(session, 'finished', name ? t('terminal.session.finishedNamed', { name }) : t('terminal.session.finishedProcess'));
        }
      } else if (hadJob && job && hadJob.pid !== job.pid) {
        session.jobStartedAt = now;
        session.jobLabel = label;
      }
      const differs =
        !before ||
        before.available !== next.available ||
        before.cpu !== next.cpu ||
        before.memory !== next.memory ||
        before.agent !== next.agent ||
        before.profile !== next.profile ||
        before.usage !== next.usage ||
        before.shellCwd !== next.shellCwd ||
        !sameForeground(before.foreground, next.foreground) ||
        turnBefore?.state !== session.agentTurn?.state ||
        turnBefore?.waitingFor !== session.agentTurn?.waitingFor ||
        session.jobStartedAt !== null;
      if (differs) this.emit({ type: 'activity', id: session.id });
      if (session.explorer.followCwd && next.shellCwd && next.shellCwd !== session.explorer.root) {
        session.explorer.root = next.shellCwd;
        session.explorer.revision++;
        this.persist();
        this.emit({ type: 'explorer', id: session.id });
      }
    }
  }

  private async refreshUsage(): Promise<boolean> {
    if (!this.reachable() || this.demo) return false;
    if (![...this.sessions.values()].some((session) => session.status === 'running' && session.activity?.agent)) return false;
    let next = new Map<string, UsageRecord>();
    try {
      const answer = await this.native.invoke<UsageRecord[]>('ai_usage');
      if (!Array.isArray(answer)) return false;
      for (const record of answer) {
        if (!record?.agent || record.stale || !Array.isArray(record.windows) || record.windows.length === 0) continue;
        const key = usageKey(record.agent, record.profile);
        const previous = this.aiUsage.get(key);
        next.set(key, previous && usageFingerprint(previous) === usageFingerprint(record) ? previous : record);
      }
    } catch {
      next = new Map();
    }
    this.aiUsage = next;
    for (const session of this.sessions.values()) {
      const activity = session.activity;
      if (!activity) continue;
      const usage = activity.agent ? this.usageFor(activity.agent, activity.profile) : null;
      if (usage !== activity.usage) {
        session.activity = { ...activity, usage };
        this.emit({ type: 'activity', id: session.id });
      }
    }
    return true;
  }

  // Tests and the page's teardown.
  dispose(): void {
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
    for (const timer of [this.saveTimer, this.syncTimer, this.metricsTimer]) if (timer !== null) this.timers.clearTimeout(timer);
  }
}
