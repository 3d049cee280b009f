// The plan widgets of a session card: how full an agent's plan window is, the plan chip's tooltip,
// how long ago the usage was read, what to do when an agent reports no usage, and the button that
// installs the status line through which Claude Code reports it.

import { useRef, useState, type MouseEvent, type PointerEvent } from 'react';
import { getLocale, t } from '../../shared/locale';
import { invoke, isNativeWindow, platform, type PlatformOs } from '../../shared/native';
import { useToast } from '../../shared/ui';
import { formatResetTime, formatUsedPercent, type Activity, type UsageRecord } from '../runtime/metrics';
import { homePath, messageOf } from '../workspace';

export type UsageBand = 'ok' | 'warn' | 'bad';

const WARN_PERCENT = 75;
const BAD_PERCENT = 90;

export function usageBand(percent: number): UsageBand {
  if (percent >= BAD_PERCENT) return 'bad';
  if (percent >= WARN_PERCENT) return 'warn';
  return 'ok';
}

const localCount = (count: number): string => new Intl.NumberFormat(getLocale()).format(count);

export function updatedAgo(atMs: number, now: number = Date.now()): string {
  // A time ahead of this clock (another machine's, slightly off), or no time at all, reads as just now.
  const seconds = Number.isFinite(atMs) ? Math.max(0, Math.round((now - atMs) / 1000)) : 0;
  if (seconds < 90) return t('terminal.plan.secondsAgo', { count: localCount(seconds) });
  const minutes = Math.round(seconds / 60);
  if (minutes < 90) return t('terminal.plan.minutesAgo', { count: localCount(minutes) });
  return t('terminal.plan.hoursAgo', { count: localCount(Math.round(minutes / 60)) });
}

export function planSummary(usage: UsageRecord, activity: Activity | null, model: string | null | undefined, now: number = Date.now()): string {
  const profile = activity?.profileName || usage.profileName || usage.profile || t('terminal.profiles.default');
  const folder = usage.configDir || activity?.configDir;
  const lines = [
    folder ? t('terminal.plan.profilePath', { profile, path: homePath(folder) }) : t('terminal.plan.profile', { profile }),
    usage.plan ? t('terminal.plan.named', { agent: usage.agent, plan: usage.plan }) : t('terminal.plan.usage', { agent: usage.agent }),
    '',
  ];
  for (const window of usage.windows) {
    const values = { label: window.label, usage: formatUsedPercent(window.usedPercent) };
    const reset = formatResetTime(window.resetsAtMs, new Date(now));
    lines.push(reset ? t('terminal.plan.renews', { ...values, reset }) : t('terminal.plan.window', values));
  }
  if (model) lines.push('', t('terminal.plan.model', { model }));
  if (typeof usage.updatedAtMs === 'number' && usage.updatedAtMs > 0) {
    lines.push(t('terminal.plan.updated', { time: updatedAgo(usage.updatedAtMs, now) }));
  }
  return lines.join('\n');
}

export function installerScript(os: PlatformOs = platform().os): string {
  return os === 'windows' ? 'scripts/install-claude-statusline.ps1' : 'scripts/install-claude-statusline.sh';
}

// Where Codex keeps its sessions when the terminal's environment names no folder of its own.
const CODEX_DEFAULT_FOLDER = '~/.codex';

// Empty for an agent that has no hint.
export function missingUsageHint(activity: Activity | null, os: PlatformOs = platform().os): string {
  switch (activity?.agent) {
    case 'Claude Code':
      return t('terminal.plan.missingClaudeHook', {
        profile: activity.profileName || activity.profile || t('terminal.profiles.default'),
        installer: installerScript(os),
      });
    case 'Codex':
      return t('terminal.plan.missingCodex', { path: activity.configDir ? homePath(activity.configDir) : CODEX_DEFAULT_FOLDER });
    default:
      return '';
  }
}

function installedCount(answer: unknown): number {
  const installed = typeof answer === 'object' && answer !== null ? (answer as { installed?: unknown }).installed : undefined;
  return typeof installed === 'number' && Number.isFinite(installed) ? installed : 0;
}

// The press belongs to the button alone: the card under it must neither start a drag nor select.
const keepFromCard = (event: MouseEvent | PointerEvent) => event.stopPropagation();

export interface StatusLineInstallButtonProps {
  activity: Activity | null;
  touch?: boolean;
}

export function StatusLineInstallButton({ activity, touch = false }: StatusLineInstallButtonProps) {
  const showToast = useToast();
  const [installing, setInstalling] = useState(false);
  // The state above redraws the label; this mark stops a second press before that redraw lands.
  const running = useRef(false);

  if (touch || !isNativeWindow()) return null;

  const install = async (event: MouseEvent) => {
    event.stopPropagation();
    if (running.current) return;
    running.current = true;
    setInstalling(true);
    try {
      const count = installedCount(await invoke('ai_install_claude_hook'));
      if (count > 0) showToast(t('terminal.plan.installed', { count: localCount(count) }), 'success');
      else showToast(t('terminal.plan.installNone'), 'warning');
    } catch (error) {
      showToast(t('terminal.plan.installFailed', { error: messageOf(error) }), 'warning');
    } finally {
      running.current = false;
      setInstalling(false);
    }
  };

  return (
    <button
      type="button"
      className={`agent-plan-install${installing ? ' is-installing' : ''}`}
      title={`${t('terminal.plan.installTitle')}\n${missingUsageHint(activity)}`.trim()}
      aria-busy={installing}
      onPointerDown={keepFromCard}
      onMouseDown={keepFromCard}
      onClick={install}
    >
      {installing ? t('terminal.plan.installing') : t('terminal.plan.install')}
    </button>
  );
}
