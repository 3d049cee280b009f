// The workspace side of the demo mode behind `?terminais=demo`: canned answers to the file, git,
// folder and document-graph commands over a fixed project tree, so the workspace views can be
// shown in a plain browser. Nothing here calls a native command.

import { t } from '../../shared/locale';
import { joinPath, normalizePath, parentPath, platform } from '../../shared/native';
import { demoGraph } from './demo-docgraph';

export const DEMO_REPO = 'quenda-studio';

export const demoProjects = () => `${normalizePath(platform().home)}/Projects`;
export const demoRoot = () => `${demoProjects()}/${DEMO_REPO}`;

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

// Quick open over the canned tree: names that hold the query, shortest paths first.
function findInTree(query: string, limit: number) {
  const wanted = query.trim().toLowerCase();
  const items: { path: string; relative: string; kind: 'dir' | 'file' }[] = [];
  for (const [folder, node] of Object.entries(TREE)) {
    for (const [names, kind] of [[node.dirs, 'dir'], [node.files, 'file']] as const) {
      for (const name of names) {
        const relative = folder ? `${folder}/${name}` : name;
        if (name.toLowerCase().includes(wanted)) items.push({ path: `${demoRoot()}/${relative}`, relative, kind });
      }
    }
  }
  items.sort((a, b) => a.relative.length - b.relative.length);
  return { root: demoRoot(), items: items.slice(0, limit), truncated: false };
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
    roots: [{ label, path: demoProjects(), exists: true }],
    repos: DEMO_PROJECTS.map((name) => ({ name, path: `${demoProjects()}/${name}`, root: label })),
  };
}

// The folder browser over the demo tree: the starting points are the home and projects folders,
// and going up stops at them, as the native side does.
function listDirs(path: string) {
  const home = normalizePath(platform().home);
  const folders = (names: readonly string[], under: string) => names.map((name) => ({ name, path: joinPath(under, name) }));
  if (path === '') return { path: '', parent: null, entries: [{ name: '~', path: home }, { name: 'Projects', path: demoProjects() }], truncated: false };
  const text = normalizePath(path).replace(/\/+$/, '');
  const relative = relativeToRoot(text);
  const dirs = text === home ? ['Projects'] : text === demoProjects() ? DEMO_PROJECTS : relative === null ? [] : (TREE[relative]?.dirs ?? []);
  const parent = text === home || text === demoProjects() ? null : parentPath(text);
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
      return findInTree(typeof args.query === 'string' ? args.query : '', typeof args.limit === 'number' ? args.limit : 60);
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
