// What a session's terminal is doing, from the native side's process metrics: the activity state
// shown on its card, its status label, and the number, size, time and duration formats of the
// cards and plan widgets.

import { getLocale, t } from '../../shared/locale';
import { normalizePath } from '../../shared/native';

export interface ProcessEntry {
  pid: number;
  name: string;
  command: string;
  agent: string | null;
  stopped: boolean;
  cwd: string | null;
  profile: string | null;
  profileName: string | null;
  configDir: string | null;
}

export interface AgentTurn {
  state: string;
  sinceMs: number | null;
  waitingFor: string | null;
}

export interface TerminalMetrics {
  id: number;
  tag: string | null;
  pid: number | null;
  available: boolean;
  cpuPercent: number | null;
  memoryBytes: number | null;
  processes: number;
  foreground: ProcessEntry | null;
  agent: string | null;
  agentProfile: string | null;
  agentProfileName: string | null;
  agentConfigDir: string | null;
  shellCwd: string | null;
  agentTurn: AgentTurn | null;
  outputAgeMs: number | null;
}

export interface UsageWindow {
  id: string;
  label: string;
  usedPercent: number;
  windowMinutes: number | null;
  resetsAtMs: number | null;
}

export interface UsageRecord {
  agent: string;
  profile: string | null;
  profileName: string | null;
  configDir: string | null;
  model: string | null;
  plan: string | null;
  source: string | null;
  stale: boolean;
  updatedAtMs: number;
  windows: UsageWindow[];
  sessions: { sessionId: string; cwd: string; model: string | null; contextUsedPercent: number | null; costUsd: number | null }[];
}

export interface Activity {
  available: boolean;
  cpu: number | null;
  memory: number | null;
  processes: number;
  foreground: ProcessEntry | null;
  agent: string | null;
  profile: string | null;
  profileName: string | null;
  configDir: string | null;
  shellCwd: string | null;
  usage: UsageRecord | null;
}

export type ActivityCode = 'agent-busy' | 'agent-waiting' | 'agent-done' | 'agent-idle' | 'active' | 'open' | 'stopped' | 'idle';
export type Tone = 'busy' | 'warn' | 'ok' | 'muted' | 'bad';

export interface ActivityState {
  code: ActivityCode;
  tone: Tone;
  animated: boolean;
  waitingFor: string | null;
  sinceMs: number | null;
}

const ACTIVITY_TABLE: Readonly<Record<ActivityCode, { tone: Tone; animated: boolean }>> = {
  'agent-busy': { tone: 'busy', animated: true },
  'agent-waiting': { tone: 'warn', animated: false },
  'agent-done': { tone: 'ok', animated: false },
  'agent-idle': { tone: 'ok', animated: false },
  active: { tone: 'busy', animated: true },
  open: { tone: 'muted', animated: false },
  stopped: { tone: 'warn', animated: false },
  idle: { tone: 'ok', animated: false },
};

export const METRICS_PERIOD_MS = 2000;
export const METRICS_SLOW_PERIOD_MS = 6000;
export const METRICS_FIRST_TICK_MS = 250;
export const USAGE_MIN_GAP_MS = 5000;
export const SAMPLE_FRESH_MS = 15_000;
export const RECENT_OUTPUT_MS = 3000;
export const WORKING_CPU_PERCENT = 2;
export const JOB_NOTICE_MS = 4000;

export interface ActivityEvidence {
  agentTurn: AgentTurn | null;
  foreground: ProcessEntry | null;
  outputAgeMs: number | null;
  cpuPercent: number | null;
  sampleAt: number | null;
  evidenceSince: number | null;
}

export function classifyActivity(evidence: ActivityEvidence, now: number): ActivityState {
  const sampleAge = evidence.sampleAt ? now - evidence.sampleAt : Infinity;
  const fresh =
    evidence.sampleAt !== null &&
    evidence.sampleAt > 0 &&
    (evidence.evidenceSince === null || evidence.sampleAt >= evidence.evidenceSince) &&
    sampleAge <= SAMPLE_FRESH_MS;
  let code: ActivityCode;
  const turn = evidence.agentTurn;
  if (turn) {
    code = turn.state === 'busy' ? 'agent-busy' : turn.state === 'waiting' ? 'agent-waiting' : turn.state === 'done' ? 'agent-done' : 'agent-idle';
  } else if (evidence.foreground) {
    if (evidence.foreground.stopped) code = 'stopped';
    else {
      const cpuWorks = (evidence.cpuPercent ?? 0) >= WORKING_CPU_PERCENT;
      const outputWorks = evidence.outputAgeMs !== null && evidence.outputAgeMs + sampleAge < RECENT_OUTPUT_MS;
      code = fresh && (cpuWorks || outputWorks) ? 'active' : 'open';
    }
  } else code = 'idle';
  const row = ACTIVITY_TABLE[code];
  return {
    code,
    tone: row.tone,
    animated: row.animated && fresh,
    waitingFor: turn?.waitingFor ?? null,
    sinceMs: typeof turn?.sinceMs === 'number' ? turn.sinceMs : null,
  };
}

export const IDLE_STATE: ActivityState = { code: 'idle', tone: 'ok', animated: false, waitingFor: null, sinceMs: null };

export interface SessionStatusLabel {
  code: string;
  label: string;
  tone: Tone;
  animated: boolean;
  waitingFor?: string | null;
}

export interface DescribedSession {
  status: 'starting' | 'running' | 'disconnected' | 'exited' | 'error';
  alive: boolean;
  exitCode: number | null;
  signal: string | null;
  activity: Activity | null;
}

export function describeStatus(session: DescribedSession, state: () => ActivityState): SessionStatusLabel {
  switch (session.status) {
    case 'starting':
      return { code: 'starting', label: t('terminal.session.openingShell'), tone: 'busy', animated: true };
    case 'error':
      return { code: 'error', label: t('terminal.session.openFailed'), tone: 'bad', animated: false };
    case 'exited':
      if (session.exitCode === 0) return { code: 'exited', label: t('terminal.session.processFinished'), tone: 'muted', animated: false };
      return {
        code: 'failed',
        label: session.signal ? t('terminal.session.endedSignal', { signal: session.signal }) : t('terminal.session.endedCode', { code: session.exitCode ?? -1 }),
        tone: 'bad',
        animated: false,
      };
    default:
      break;
  }
  if (session.status === 'disconnected' && !session.alive) {
    return { code: 'disconnected', label: t('terminal.session.disconnected'), tone: 'muted', animated: false };
  }
  if (!session.activity) return { code: 'running', label: t('terminal.session.shellOpen'), tone: 'ok', animated: false };
  const activity = state();
  return { code: activity.code, label: t(`terminal.session.activity.${activity.code}`), tone: activity.tone, animated: activity.animated, waitingFor: activity.waitingFor };
}

export function sameForeground(a: ProcessEntry | null, b: ProcessEntry | null): boolean {
  if (!a || !b) return a === b;
  return a.pid === b.pid && a.agent === b.agent && a.stopped === b.stopped && a.command === b.command && a.profile === b.profile && a.cwd === b.cwd;
}

export function activityFrom(entry: TerminalMetrics, usage: UsageRecord | null): Activity {
  const foreground = entry.foreground ? { ...entry.foreground, cwd: entry.foreground.cwd ? normalizePath(entry.foreground.cwd) : null } : null;
  const fromAgent = foreground?.agent ? foreground : null;
  return {
    available: Boolean(entry.available),
    cpu: typeof entry.cpuPercent === 'number' ? entry.cpuPercent : null,
    memory: typeof entry.memoryBytes === 'number' ? entry.memoryBytes : null,
    processes: typeof entry.processes === 'number' ? entry.processes : 0,
    foreground,
    agent: fromAgent?.agent ?? entry.agent ?? null,
    profile: (fromAgent ? fromAgent.profile : entry.agentProfile) ?? null,
    profileName: (fromAgent ? fromAgent.profileName : entry.agentProfileName) ?? null,
    configDir: (fromAgent ? fromAgent.configDir : entry.agentConfigDir) ?? null,
    shellCwd: entry.shellCwd ? normalizePath(entry.shellCwd) : null,
    usage,
  };
}

const DEFAULT_PROFILE: Readonly<Record<string, string>> = { 'Claude Code': 'claude', Codex: 'codex' };

export function usageKey(agent: string, profile: string | null | undefined): string {
  return `${agent}|${profile || DEFAULT_PROFILE[agent] || ''}`;
}

export function usageFingerprint(record: UsageRecord): string {
  return JSON.stringify([
    record.windows.map((window) => [window.id, window.usedPercent]),
    record.model,
    record.sessions.map((session) => [session.cwd, session.model, session.contextUsedPercent, session.costUsd]),
  ]);
}

// Formats.

const numberIn = (options: Intl.NumberFormatOptions) => new Intl.NumberFormat(getLocale(), options);

export function formatCpu(percent: unknown): string | null {
  if (typeof percent !== 'number' || !Number.isFinite(percent)) return null;
  const value = Math.max(0, percent);
  if (value < 0.5) return '0%';
  if (value < 10) return `${numberIn({ minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(value)}%`;
  return `${Math.round(value)}%`;
}

const MIB = 1024 * 1024;
const GIB = 1024 * MIB;

export function formatMemory(bytes: number): string {
  if (bytes < MIB) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  if (bytes < GIB) return `${Math.round(bytes / MIB)} MB`;
  return `${numberIn({ minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(bytes / GIB)} GB`;
}

export function formatUsedPercent(percent: unknown): string {
  const value = typeof percent === 'number' && Number.isFinite(percent) && percent > 0 ? percent : 0;
  if (value > 0 && value < 10) return `${numberIn({ maximumFractionDigits: 1 }).format(value)}%`;
  return `${Math.round(value)}%`;
}

export function formatCost(dollars: unknown): string | null {
  if (typeof dollars !== 'number' || !Number.isFinite(dollars) || dollars < 0) return null;
  if (dollars < 0.005) return numberIn({ minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(0);
  const digits = dollars < 10 ? 2 : 0;
  return numberIn({ minimumFractionDigits: digits, maximumFractionDigits: digits }).format(dollars);
}

export function clockTime(at: Date): string {
  return new Intl.DateTimeFormat(getLocale(), { hour: '2-digit', minute: '2-digit' }).format(at);
}

export function dayMonth(at: Date): string {
  return new Intl.DateTimeFormat(getLocale(), { day: '2-digit', month: '2-digit' }).format(at);
}

export function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function formatResetTime(ms: unknown, now: Date = new Date()): string | null {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return null;
  const at = new Date(ms);
  if (Number.isNaN(at.getTime())) return null;
  const time = clockTime(at);
  return sameDay(at, now) ? t('terminal.plan.todayAt', { time }) : t('terminal.plan.dateAt', { date: dayMonth(at), time });
}

export function formatDuration(ms: number): string {
  const seconds = Math.floor(Math.max(0, ms) / 1000);
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')} min`;
}
