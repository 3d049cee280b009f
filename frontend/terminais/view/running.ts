// What runs in a session as its card tells it: the foreground program or the agent, and the
// agent conversation's model, context share and cost out of the agent's usage record.

import { normalizePath } from '../../shared/native';
import type { Activity } from '../runtime/metrics';
import type { TerminalRuntime, TerminalSession } from '../runtime';

export interface RunningLabel {
  text: string;
  agent: boolean;
  background?: boolean;
}

export function runningLabel(runtime: TerminalRuntime, session: TerminalSession): RunningLabel | null {
  const activity = session.activity;
  if (!activity || (session.status !== 'running' && !runtime.alive(session))) return null;
  const foreground = activity.foreground;
  if (foreground?.agent) return { text: foreground.agent, agent: true };
  if (foreground) return { text: foreground.command || foreground.name, agent: false };
  if (activity.agent) return { text: activity.agent, agent: true, background: true };
  return null;
}

export interface SessionUsage {
  model: string | null;
  contextUsedPercent: number | null;
  costUsd: number | null;
  matched: boolean;
}

const finite = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// The usage record holds the agent's recent conversations by folder; the one in the terminal's
// folder is this session's.
export function sessionUsage(activity: Activity | null): SessionUsage | null {
  const usage = activity?.usage;
  if (!usage) return null;
  const folder = activity.foreground?.cwd ?? activity.shellCwd;
  const wanted = folder ? normalizePath(folder) : null;
  const match = wanted === null ? undefined : usage.sessions.find((entry) => typeof entry.cwd === 'string' && normalizePath(entry.cwd) === wanted);
  return {
    model: match?.model ?? usage.model ?? null,
    contextUsedPercent: finite(match?.contextUsedPercent),
    costUsd: finite(match?.costUsd),
    matched: match !== undefined,
  };
}
