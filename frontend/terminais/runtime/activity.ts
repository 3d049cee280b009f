// What each session's terminal is doing, kept up to date: the native side's process metrics read
// every few seconds while a terminal lives (faster while the view is shown), the agents' usage
// records, the notice when a long job ends, and the activity state and status label the cards
// show.

import { t } from '../../shared/locale';
import type { RuntimeContext } from './link';
import {
  IDLE_STATE,
  JOB_NOTICE_MS,
  METRICS_FIRST_TICK_MS,
  METRICS_PERIOD_MS,
  METRICS_SLOW_PERIOD_MS,
  USAGE_MIN_GAP_MS,
  activityFrom,
  classifyActivity,
  describeStatus,
  formatCpu,
  formatMemory,
  sameForeground,
  usageFingerprint,
  usageKey,
  type ActivityState,
  type ProcessEntry,
  type SessionStatusLabel,
  type TerminalMetrics,
  type UsageRecord,
} from './metrics';
import type { SessionPanes } from './panes';
import type { TerminalSession } from './session';
import type { SessionStore } from './sessions';

const shownMemory = (bytes: number | null) => (bytes === null || !Number.isFinite(bytes) ? null : formatMemory(bytes));

// The memory figure is each page's share among the processes that map it, so a quiet shell's
// figure wanders by some percent whenever any process on the machine maps or unmaps the libraries
// it shares. A reading within this share of the figure kept keeps it: growth still shows once it
// adds up past the band, and cards of quiet terminals are not redrawn on every reading.
const MEMORY_STEADY_SHARE = 0.1;

function steadyMemory(kept: number | null, read: number | null): number | null {
  if (kept === null || read === null || !Number.isFinite(kept) || !Number.isFinite(read)) return read;
  return Math.abs(read - kept) < kept * MEMORY_STEADY_SHARE ? kept : read;
}

// A stream of output redraws the card at most this often.
const ACTIVITY_EMIT_GAP_MS = 500;
// Quiet this long after output, a card is drawn again to show the job idle.
const IDLE_RECHECK_MS = 3100;

// Whether a terminal's figures can have moved since its last reading in a way a card shows: it
// was never read, printed something since, or runs a job or an agent whose state moves by itself.
function worthReading(session: TerminalSession): boolean {
  if (session.metricsAt === 0 || session.lastOutputAt > session.metricsAt) return true;
  const activity = session.activity;
  return !activity || activity.foreground !== null || activity.agent !== null || session.agentTurn !== null;
}

export interface ActivityLinks {
  alive(session: TerminalSession): boolean;
  // Whether the Terminals view is mounted and shown.
  viewShown(): boolean;
}

export class ActivityTracker {
  // The agents' usage records by agent and profile.
  readonly usage = new Map<string, UsageRecord>();
  private timer: unknown = null;
  // Whether the last tick left the reading out (nobody at the window, nothing to follow).
  private skipped = false;
  private busy = false;
  private listedEpoch = -1;
  private usageAt = 0;

  constructor(
    private readonly context: RuntimeContext,
    private readonly store: SessionStore,
    private readonly panes: SessionPanes,
    private readonly links: ActivityLinks,
  ) {}

  sawOutput(session: TerminalSession): void {
    session.lastOutputAt = this.context.now();
    if (!session.activity?.foreground) return;
    const { timers, emit } = this.context;
    if (session.activityTimer === null) {
      emit({ type: 'activity', id: session.id });
      session.activityTimer = timers.setTimeout(() => {
        session.activityTimer = null;
      }, ACTIVITY_EMIT_GAP_MS);
    }
    if (session.idleTimer !== null) timers.clearTimeout(session.idleTimer);
    session.idleTimer = timers.setTimeout(() => {
      session.idleTimer = null;
      emit({ type: 'activity', id: session.id });
    }, IDLE_RECHECK_MS);
  }

  activityOf(session: TerminalSession): ActivityState {
    if (session.status !== 'running' && !this.links.alive(session)) return IDLE_STATE;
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
      this.context.now(),
    );
  }

  describe(session: TerminalSession): SessionStatusLabel {
    return describeStatus(
      { status: session.status, alive: this.links.alive(session), exitCode: session.exitCode, signal: session.signal, activity: session.activity },
      () => this.activityOf(session),
    );
  }

  usageFor(agent: string, profile: string | null): UsageRecord | null {
    return this.usage.get(usageKey(agent, profile)) ?? null;
  }

  start(): void {
    if (this.timer !== null) return;
    this.timer = this.context.timers.setTimeout(() => void this.tick(), METRICS_FIRST_TICK_MS);
  }

  // A live list of this connection epoch was read: its first one is followed by metrics at once.
  listed(epoch: number): void {
    if (this.listedEpoch !== epoch) {
      this.listedEpoch = epoch;
      void this.takeMetrics();
    }
    this.start();
  }

  applyMetrics(list: readonly TerminalMetrics[]): void {
    const now = this.context.now();
    for (const session of this.store.sessions.values()) {
      if (!this.links.alive(session)) continue;
      const entry = list.find((item) => item?.tag === session.id) ?? list.find((item) => item?.id === session.ptyId);
      if (!entry) continue;
      const before = session.activity;
      const turnBefore = session.agentTurn;
      const agent = entry.foreground?.agent ?? entry.agent ?? null;
      const usage = agent ? this.usageFor(agent, entry.foreground?.agent ? entry.foreground.profile : entry.agentProfile) : null;
      const read = activityFrom(entry, usage);
      const next = before ? { ...read, memory: steadyMemory(before.memory, read.memory) } : read;
      session.activity = next;
      session.metricsAt = now;
      session.agentTurn = entry.agentTurn ?? null;
      session.outputAgeMs = typeof entry.outputAgeMs === 'number' ? entry.outputAgeMs : null;
      this.followJob(session, before?.foreground ?? null, next.foreground, now);
      // A reading redraws the card only when something the card shows changed: an idle shell's
      // figures move by a few bytes on most readings, and every redrawn frame costs the web view
      // tens of milliseconds of compositing without a GPU.
      const differs =
        !before ||
        before.available !== next.available ||
        formatCpu(before.cpu) !== formatCpu(next.cpu) ||
        shownMemory(before.memory) !== shownMemory(next.memory) ||
        before.agent !== next.agent ||
        before.profile !== next.profile ||
        before.usage !== next.usage ||
        before.shellCwd !== next.shellCwd ||
        !sameForeground(before.foreground, next.foreground) ||
        turnBefore?.state !== session.agentTurn?.state ||
        turnBefore?.waitingFor !== session.agentTurn?.waitingFor ||
        session.jobStartedAt !== null;
      if (differs) this.context.emit({ type: 'activity', id: session.id });
      if (next.shellCwd) this.panes.shellMoved(session, next.shellCwd);
    }
  }

  dispose(): void {
    if (this.timer !== null) this.context.timers.clearTimeout(this.timer);
  }

  // When a job in the foreground started, and a notice when one that ran long ended unseen.
  private followJob(session: TerminalSession, hadJob: ProcessEntry | null, job: ProcessEntry | null, now: number): void {
    const label = job ? job.agent || job.command || job.name || null : null;
    if (!hadJob && job) {
      session.jobStartedAt = now;
      session.jobLabel = label;
    } else if (hadJob && !job) {
      const ran = session.jobStartedAt === null ? 0 : now - session.jobStartedAt;
      const name = session.jobLabel;
      session.jobStartedAt = null;
      session.jobLabel = null;
      if (ran >= JOB_NOTICE_MS && !this.store.inView(session)) {
        this.store.raiseAttention(session, 'finished', name ? t('terminal.session.finishedNamed', { name }) : t('terminal.session.finishedProcess'));
      }
    } else if (hadJob && job && hadJob.pid !== job.pid) {
      session.jobStartedAt = now;
      session.jobLabel = label;
    }
  }

  // The page was shown or hidden, or the window gained or lost focus: someone back at the window
  // after readings were skipped sees fresh figures now rather than at the next tick.
  pageChanged(): void {
    if (!this.skipped || !this.attended()) return;
    if (this.timer !== null) this.context.timers.clearTimeout(this.timer);
    void this.tick();
  }

  private attended(): boolean {
    const { signals } = this.context;
    return signals.documentVisible() && signals.windowFocused();
  }

  private async tick(): Promise<void> {
    this.timer = null;
    const alive = [...this.store.sessions.values()].filter((session) => this.links.alive(session));
    if (alive.length === 0) return;
    const { signals, timers, now } = this.context;
    // Nobody at the window (hidden, or another window has the keyboard): the indicators still
    // follow, more slowly, and while every terminal is an idle shell that printed nothing since
    // the last reading, nothing is read at all: its figures could only drift.
    const attended = this.attended();
    this.skipped = signals.documentVisible() && !attended && !alive.some((session) => worthReading(session));
    if (signals.documentVisible() && !this.skipped) {
      await this.takeMetrics();
      if (now() - this.usageAt > USAGE_MIN_GAP_MS && (await this.refreshUsage())) this.usageAt = now();
    }
    if (this.timer !== null) return;
    const fast = this.links.viewShown() && attended;
    this.timer = timers.setTimeout(() => void this.tick(), fast ? METRICS_PERIOD_MS : METRICS_SLOW_PERIOD_MS);
  }

  private reachable(): boolean {
    return this.context.native.hasBridge() && !this.context.demo;
  }

  private async takeMetrics(): Promise<void> {
    if (this.busy || !this.reachable()) return;
    const alive = [...this.store.sessions.values()].filter((session) => this.links.alive(session));
    if (alive.length === 0) return;
    this.busy = true;
    try {
      const answer = await this.context.native.invoke<TerminalMetrics[]>('pty_metrics');
      if (Array.isArray(answer)) this.applyMetrics(answer);
    } catch {
      for (const session of alive) {
        if (!session.activity) continue;
        session.activity = { ...session.activity, available: false, cpu: null, memory: null };
        this.context.emit({ type: 'activity', id: session.id });
      }
    } finally {
      this.busy = false;
    }
  }

  // The usage records, read while an agent runs in some session; false when none was read.
  private async refreshUsage(): Promise<boolean> {
    if (!this.reachable()) return false;
    if (![...this.store.sessions.values()].some((session) => session.status === 'running' && session.activity?.agent)) return false;
    const next = new Map<string, UsageRecord>();
    try {
      const answer = await this.context.native.invoke<UsageRecord[]>('ai_usage');
      if (!Array.isArray(answer)) return false;
      for (const record of answer) {
        if (!record?.agent || record.stale || !Array.isArray(record.windows) || record.windows.length === 0) continue;
        const key = usageKey(record.agent, record.profile);
        const previous = this.usage.get(key);
        next.set(key, previous && usageFingerprint(previous) === usageFingerprint(record) ? previous : record);
      }
    } catch {
      next.clear();
    }
    this.usage.clear();
    for (const [key, record] of next) this.usage.set(key, record);
    for (const session of this.store.sessions.values()) {
      const activity = session.activity;
      if (!activity) continue;
      const usage = activity.agent ? this.usageFor(activity.agent, activity.profile) : null;
      if (usage !== activity.usage) {
        session.activity = { ...activity, usage };
        this.context.emit({ type: 'activity', id: session.id });
      }
    }
    return true;
  }
}
