// The demo mode behind `?terminais=demo`: six fixed sessions and canned workspace answers over a
// fixed project tree, so the Terminals view can be shown in a plain browser. Nothing here calls a
// native command.

import { t } from '../../shared/locale';
import { joinPath, normalizePath, parentPath, platform } from '../../shared/native';
import { demoGraph } from './demo-docgraph';
import type { Activity, ProcessEntry, UsageRecord } from './metrics';
import type { TerminalRuntime } from './runtime';
import type { TerminalSession } from './session';

const DEMO_REPO = 'quenda-studio';
const DEMO_MODEL = 'claude-demo-4';
const MIB = 1024 * 1024;

const projects = () => `${normalizePath(platform().home)}/Projects`;
export const demoRoot = () => `${projects()}/${DEMO_REPO}`;
const demoConfigDir = () => `${normalizePath(platform().home)}/.claude-main`;

const TREE: Readonly<Record<string, { dirs: string[]; files: string[] }>> = {
  '': { dirs: ['.github', 'apps', 'docs', 'packages', 'tools'], files: ['.gitignore', 'package-lock.json', 'package.json', 'README.md'] },
  packages: { dirs: ['protocol', 'ui'], files: [] },
  'packages/ui': { dirs: ['scripts', 'src'], files: ['package.json'] },
  'packages/ui/src': { dirs: ['components', 'desktop', 'lib', 'mobile', 'terminals', 'views'], files: ['styles.css'] },
  'packages/ui/src/terminals': { dirs: ['browser', 'ui'], files: ['editor.js', 'files.js', 'layout.js', 'runtime.js', 'theme.js'] },
};

function relativeToRoot(path: string): string | null {
  const root = demoRoot();
  const text = normalizePath(path).replace(/\/+$/, '');
  if (text === root) return '';
  return text.startsWith(`${root}/`) ? text.slice(root.length + 1) : null;
}

function listDir(path: string) {
  const relative = relativeToRoot(path);
  const node = relative === null ? undefined : TREE[relative];
  const now = Date.now();
  const entry = (name: string, kind: 'dir' | 'file') => ({
    name,
    path: joinPath(path, name),
    kind,
    targetKind: null,
    size: kind === 'dir' ? 0 : 2048,
    modifiedMs: now,
    hidden: name.startsWith('.'),
  });
  const entries = node ? [...node.dirs.map((name) => entry(name, 'dir')), ...node.files.map((name) => entry(name, 'file'))] : [];
  return { path, total: entries.length, truncated: false, entries };
}

function demoChanges() {
  return [
    { path: 'packages/ui/src/terminals/runtime.js', status: 'modified', staged: false, worktree: true, original: null },
    { path: 'packages/ui/src/styles.css', status: 'modified', staged: false, worktree: true, original: null },
    { path: 'docs/terminals.md', status: 'untracked', staged: false, worktree: true, original: null },
  ];
}

const stat = (path: string) => ({ path, exists: true, kind: 'file', size: 32, modifiedMs: Date.now() });

const DEMO_PROJECTS = [DEMO_REPO, 'site-exemplo', 'api-exemplo', 'relatorios', 'rascunho', 'automacoes'];

function repoDirs() {
  const label = 'Projects';
  return {
    roots: [{ label, path: projects(), exists: true }],
    repos: DEMO_PROJECTS.map((name) => ({ name, path: `${projects()}/${name}`, root: label })),
  };
}

// The folder browser over the demo tree: the starting points are the home and projects folders,
// and going up stops at them, as the native side does.
function listDirs(path: string) {
  const home = normalizePath(platform().home);
  const folders = (names: readonly string[], under: string) => names.map((name) => ({ name, path: joinPath(under, name) }));
  if (path === '') return { path: '', parent: null, entries: [{ name: '~', path: home }, { name: 'Projects', path: projects() }], truncated: false };
  const text = normalizePath(path).replace(/\/+$/, '');
  const relative = relativeToRoot(text);
  const dirs = text === home ? ['Projects'] : text === projects() ? DEMO_PROJECTS : relative === null ? [] : (TREE[relative]?.dirs ?? []);
  const parent = text === home || text === projects() ? null : parentPath(text);
  return { path: text, parent, entries: folders(dirs, text), truncated: false };
}

class DemoUnavailable extends Error {
  readonly code = 'unavailable';
}

export async function demoAnswer(command: string, args: Record<string, unknown>): Promise<unknown> {
  const path = typeof args.path === 'string' ? args.path : '';
  switch (command) {
    case 'fs_list_dir':
      return listDir(path);
    case 'git_status':
      return { isRepo: true, root: demoRoot(), branch: 'main', detached: false, upstream: 'origin/main', ahead: 2, behind: 0, truncated: false, changes: demoChanges() };
    case 'fs_read_text':
      return { path, content: t('terminal.demo.fileContent'), size: 32, modifiedMs: Date.now(), lineEnding: 'lf' };
    case 'fs_stat':
      return stat(path);
    case 'fs_read_bytes':
      return new TextEncoder().encode(t('terminal.demo.sheet'));
    case 'office_convert':
      throw new DemoUnavailable(t('terminal.common.desktopOnly'));
    case 'fs_find':
      return { root: demoRoot(), items: [], truncated: false };
    case 'fs_watch':
      return 1;
    case 'docgraph_scan':
      return demoGraph(typeof args.root === 'string' ? args.root : '', typeof location === 'undefined' ? '' : location.search);
    case 'docgraph_cancel':
      return false;
    case 'list_repo_dirs':
      return repoDirs();
    case 'list_dirs':
      return listDirs(path);
    case 'fs_rename':
    case 'fs_copy':
      return stat(typeof args.to === 'string' ? args.to : '');
    default:
      return undefined;
  }
}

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
  runtime.aiUsage = new Map([['Claude Code|claude-main', usage]]);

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

  const site = runtime.createSession({ cwd: `${projects()}/site-exemplo`, pinned: true, color: 'verde', subtitle: t('terminal.demo.devServer') });
  running(runtime, site);
  site.activity = activity({ cpu: 0.6, memory: 96 * MIB, processes: 2, foreground: process(5100, 'node', 'npm', site.cwd), shellCwd: site.cwd });
  site.outputAgeMs = 600;
  site.metricsAt = now;
  site.jobStartedAt = now - 3_600_000;
  site.jobLabel = 'npm';
  site.surface.write('$ npm run dev\r\n\r\n  VITE ready in 412 ms\r\n\r\n  ➜  Local:   http://localhost:5173/\r\n');

  const api = runtime.createSession({ cwd: `${projects()}/api-exemplo`, color: 'roxo', subtitle: t('terminal.demo.backendTests') });
  running(runtime, api);
  api.activity = activity({ cpu: 0, memory: 14 * MIB, processes: 1, shellCwd: api.cwd });
  api.metricsAt = now;
  api.lastOutputAt = now - 400_000;
  api.attention = { kind: 'finished', message: t('terminal.session.finishedNamed', { name: 'pytest' }), at: now - 60_000 };
  api.surface.write('$ git pull\r\nAlready up to date.\r\n$ ');

  const reports = runtime.createSession({ cwd: `${projects()}/relatorios`, name: 'relatórios', subtitle: t('terminal.demo.codexAnswered') });
  running(runtime, reports);
  reports.activity = activity({ cpu: 0.2, memory: 180 * MIB, processes: 3, foreground: process(6120, 'codex', 'codex', reports.cwd, 'Codex', { profile: 'codex' }), agent: 'Codex', profile: 'codex', shellCwd: reports.cwd });
  reports.agentTurn = { state: 'done', sinceMs: now - 45_000, waitingFor: null };
  reports.outputAgeMs = 45_000;
  reports.metricsAt = now;
  reports.surface.write(`$ codex\r\n\r\n${t('terminal.demo.codexAnswer')}\r\n`);

  const draft = runtime.createSession({ cwd: `${projects()}/rascunho`, color: 'laranja' });
  draft.status = 'exited';
  draft.exitCode = 1;
  draft.attention = { kind: 'error', message: t('terminal.session.endedCode', { code: 1 }), at: now - 5000 };
  draft.surface.write(`$ npm test\r\n${RED}3 failed${PLAIN}, 41 passed\r\n`);

  const automation = runtime.createSession({ cwd: `${projects()}/automacoes`, name: 'automações', customName: true });
  automation.status = 'disconnected';

  runtime.order = [studio, site, reports, api, draft, automation].map((session) => session.id);
  runtime.selectedId = studio.id;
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
