// The demo mode behind `?terminais=demo`: six fixed sessions with made-up activity and usage, so
// the Terminals view can be shown in a plain browser; the workspace answers come from the
// workspace's demo. Nothing here calls a native command.

import { t } from '../../shared/locale';
import { normalizePath, platform } from '../../shared/native';
import { DEMO_REPO, demoProjects, demoRoot } from '../workspace/demo';
import type { Activity, ProcessEntry, UsageRecord } from './metrics';
import type { TerminalRuntime } from './runtime';
import type { TerminalSession } from './session';

const DEMO_MODEL = 'claude-demo-4';
const MIB = 1024 * 1024;

const demoConfigDir = () => `${normalizePath(platform().home)}/.claude-main`;

function demoUsage(now: number): UsageRecord {
  return {
    agent: 'Claude Code',
    profile: 'claude-main',
    profileName: t('terminal.demo.profileMain'),
    configDir: demoConfigDir(),
    model: DEMO_MODEL,
    plan: 'max',
    source: 'statusline',
    stale: false,
    updatedAtMs: now,
    sessions: [{ sessionId: 'demo', cwd: demoRoot(), model: DEMO_MODEL, contextUsedPercent: 42, costUsd: 1.83 }],
    windows: [
      { id: 'five_hour', label: t('terminal.demo.sessionWindow'), usedPercent: 41, windowMinutes: 300, resetsAtMs: now + 2 * 3_600_000 },
      { id: 'seven_day', label: t('terminal.demo.weekWindow'), usedPercent: 63, windowMinutes: 10_080, resetsAtMs: now + 3 * 86_400_000 },
    ],
  };
}

function process(pid: number, name: string, command: string, cwd: string, agent: ProcessEntry['agent'] = null, profile: Partial<ProcessEntry> = {}): ProcessEntry {
  return { pid, name, command, agent, stopped: false, cwd, profile: null, profileName: null, configDir: null, ...profile };
}

function activity(fields: Partial<Activity>): Activity {
  return { available: true, cpu: 0, memory: 0, processes: 1, foreground: null, agent: null, profile: null, profileName: null, configDir: null, shellCwd: null, usage: null, ...fields };
}

const DIM = '\x1b[2m';
const RED = '\x1b[31m';
const PLAIN = '\x1b[0m';

function running(runtime: TerminalRuntime, session: TerminalSession): void {
  session.status = 'running';
  session.ptyAliveEpoch = runtime.connectionEpoch;
}

export function startDemo(runtime: TerminalRuntime): void {
  const now = Date.now();
  const root = demoRoot();
  const usage = demoUsage(now);
  runtime.aiUsage.set('Claude Code|claude-main', usage);

  const studio = runtime.createSession({ cwd: root, subtitle: t('terminal.demo.studioSubtitle') });
  running(runtime, studio);
  studio.activity = activity({
    cpu: 38.4,
    memory: 412 * MIB,
    processes: 6,
    shellCwd: `${root}/packages/ui`,
    foreground: process(4242, 'node', 'node', root, 'Claude Code', { profile: 'claude-main', profileName: t('terminal.demo.profileMain'), configDir: demoConfigDir() }),
    agent: 'Claude Code',
    profile: 'claude-main',
    profileName: t('terminal.demo.profileMain'),
    configDir: demoConfigDir(),
    usage,
  });
  studio.agentTurn = { state: 'busy', sinceMs: now - 12_000, waitingFor: null };
  studio.outputAgeMs = 400;
  studio.metricsAt = now;
  studio.jobStartedAt = now - 154_000;
  studio.jobLabel = 'Claude Code';
  studio.surface.write(`${DIM}$ claude --resume${PLAIN}\r\n\r\n● ${t('terminal.demo.reading')}\r\n● ${t('terminal.demo.adjustCard')}\r\n`);

  const site = runtime.createSession({ cwd: `${demoProjects()}/site-exemplo`, pinned: true, color: 'verde', subtitle: t('terminal.demo.devServer') });
  running(runtime, site);
  site.activity = activity({ cpu: 0.6, memory: 96 * MIB, processes: 2, foreground: process(5100, 'node', 'npm', site.cwd), shellCwd: site.cwd });
  site.outputAgeMs = 600;
  site.metricsAt = now;
  site.jobStartedAt = now - 3_600_000;
  site.jobLabel = 'npm';
  site.surface.write('$ npm run dev\r\n\r\n  VITE ready in 412 ms\r\n\r\n  ➜  Local:   http://localhost:5173/\r\n');

  const api = runtime.createSession({ cwd: `${demoProjects()}/api-exemplo`, color: 'roxo', subtitle: t('terminal.demo.backendTests') });
  running(runtime, api);
  api.activity = activity({ cpu: 0, memory: 14 * MIB, processes: 1, shellCwd: api.cwd });
  api.metricsAt = now;
  api.lastOutputAt = now - 400_000;
  api.attention = { kind: 'finished', message: t('terminal.session.finishedNamed', { name: 'pytest' }), at: now - 60_000 };
  api.surface.write('$ git pull\r\nAlready up to date.\r\n$ ');

  const reports = runtime.createSession({ cwd: `${demoProjects()}/relatorios`, name: 'relatórios', subtitle: t('terminal.demo.codexAnswered') });
  running(runtime, reports);
  reports.activity = activity({ cpu: 0.2, memory: 180 * MIB, processes: 3, foreground: process(6120, 'codex', 'codex', reports.cwd, 'Codex', { profile: 'codex' }), agent: 'Codex', profile: 'codex', shellCwd: reports.cwd });
  reports.agentTurn = { state: 'done', sinceMs: now - 45_000, waitingFor: null };
  reports.outputAgeMs = 45_000;
  reports.metricsAt = now;
  reports.surface.write(`$ codex\r\n\r\n${t('terminal.demo.codexAnswer')}\r\n`);

  const draft = runtime.createSession({ cwd: `${demoProjects()}/rascunho`, color: 'laranja' });
  draft.status = 'exited';
  draft.exitCode = 1;
  draft.attention = { kind: 'error', message: t('terminal.session.endedCode', { code: 1 }), at: now - 5000 };
  draft.surface.write(`$ npm test\r\n${RED}3 failed${PLAIN}, 41 passed\r\n`);

  const automation = runtime.createSession({ cwd: `${demoProjects()}/automacoes`, name: 'automações', customName: true });
  automation.status = 'disconnected';

  runtime.arrange(
    [studio, site, reports, api, draft, automation].map((session) => session.id),
    studio.id,
  );
}

// Texts of the demo again, in the language the page now shows.
export function localizeDemo(runtime: TerminalRuntime): void {
  if (!runtime.isDemo()) return;
  const usage = runtime.aiUsage.get('Claude Code|claude-main');
  if (usage) {
    usage.profileName = t('terminal.demo.profileMain');
    usage.windows[0]!.label = t('terminal.demo.sessionWindow');
    usage.windows[1]!.label = t('terminal.demo.weekWindow');
  }
  for (const session of runtime.getState().sessions) {
    const folder = session.cwd.slice(session.cwd.lastIndexOf('/') + 1);
    if (folder === DEMO_REPO) {
      session.subtitle = t('terminal.demo.studioSubtitle');
      if (session.activity) {
        session.activity = { ...session.activity, profileName: t('terminal.demo.profileMain'), usage: usage ?? null };
        if (session.activity.foreground) session.activity.foreground = { ...session.activity.foreground, profileName: t('terminal.demo.profileMain') };
      }
    } else if (folder === 'site-exemplo') session.subtitle = t('terminal.demo.devServer');
    else if (folder === 'api-exemplo') {
      session.subtitle = t('terminal.demo.backendTests');
      if (session.attention) session.attention = { ...session.attention, message: t('terminal.session.finishedNamed', { name: 'pytest' }) };
    } else if (folder === 'rascunho' && session.attention) session.attention = { ...session.attention, message: t('terminal.session.endedCode', { code: 1 }) };
    else if (folder === 'relatorios') session.subtitle = t('terminal.demo.codexAnswered');
    runtime.emit({ type: 'activity', id: session.id });
  }
  runtime.emit({ type: 'sessions' });
}
