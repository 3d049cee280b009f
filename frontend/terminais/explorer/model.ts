// The explorer's tree as rows: which folders are visible, the rows a paint draws, the git marks on
// files and the folders above them, and the guards of moving an entry.

import { joinPath, normalizePath } from '../../shared/native';
import { extensionOf, fileKindOf } from '../editor/kinds';
import { isInside } from '../workspace';
import { isFolderEntry, type GitStatus, type ListedEntry } from '../workspace/answers';
import type { ListingNode } from '../runtime/session';

export const MAX_NEW_ROWS = 60;

export interface ExplorerState {
  root: string;
  expanded: ReadonlySet<string>;
  nodes: ReadonlyMap<string, ListingNode>;
}

export type EditState = { kind: 'new-file' | 'new-dir'; parent: string; value: string } | { kind: 'rename'; path: string; value: string };

export type Row =
  | { type: 'entry'; key: string; path: string; entry: ListedEntry; depth: number; dir: boolean; expanded: boolean }
  | { type: 'edit'; key: string; depth: number; edit: EditState }
  | { type: 'loading' | 'empty'; key: string; depth: number }
  | { type: 'error'; key: string; depth: number; message: string }
  | { type: 'more'; key: string; depth: number; shown: number; total: number };

const trimSlash = (path: string) => (path.length > 1 ? path.replace(/\/+$/, '') : path);

// The root and, depth first, every listed folder entry that is expanded.
export function visibleFolders(state: ExplorerState): string[] {
  const folders: string[] = [];
  const visit = (folder: string) => {
    folders.push(folder);
    for (const entry of state.nodes.get(folder)?.entries ?? []) {
      if (isFolderEntry(entry) && state.expanded.has(entry.path)) visit(entry.path);
    }
  };
  visit(state.root);
  return folders;
}

export function buildRows(state: ExplorerState, edit: EditState | null): Row[] {
  const rows: Row[] = [];
  const walk = (folder: string, depth: number) => {
    if (edit && edit.kind !== 'rename' && edit.parent === folder) rows.push({ type: 'edit', key: `edit:${folder}`, depth, edit });
    const node = state.nodes.get(folder);
    // "Loading" only until the folder's first answer: a reload shows what the folder held.
    if (!node || (node.loading && node.loadedAt === 0 && node.entries.length === 0 && node.error === null)) {
      rows.push({ type: 'loading', key: `loading:${folder}`, depth });
      return;
    }
    if (node.error) rows.push({ type: 'error', key: `error:${folder}`, depth, message: node.error });
    if (node.entries.length === 0) {
      if (!node.error) rows.push({ type: 'empty', key: `empty:${folder}`, depth });
      return;
    }
    for (const entry of node.entries) {
      const dir = isFolderEntry(entry);
      const expanded = dir && state.expanded.has(entry.path);
      rows.push({ type: 'entry', key: entry.path, path: entry.path, entry, depth, dir, expanded });
      if (expanded) walk(entry.path, depth + 1);
    }
    if (node.truncated) rows.push({ type: 'more', key: `more:${folder}`, depth, shown: node.entries.length, total: node.total });
  };
  walk(state.root, 0);
  return rows;
}

// The rows as the tree holds them: after each open folder's row, one group with that folder's
// rows. A folder opened below thousands of rows is then put in place as one piece: a group that
// held only a note ("loading") is a new group once entries come, built apart from the page.
export interface RowGroup {
  type: 'group';
  key: string;
  depth: number;
  items: (Row | RowGroup)[];
}

export function groupRows(rows: readonly Row[]): (Row | RowGroup)[] {
  let at = 0;
  const take = (depth: number): (Row | RowGroup)[] => {
    const items: (Row | RowGroup)[] = [];
    while (at < rows.length && rows[at]!.depth >= depth) {
      const row = rows[at]!;
      if (row.depth === depth) {
        items.push(row);
        at++;
        continue;
      }
      const above = items.at(-1);
      const inside = take(row.depth);
      const kind = inside.some((item) => item.type === 'entry') ? 'group' : 'notes';
      items.push({ type: 'group', key: `${kind}:${above?.type === 'entry' ? above.path : at}`, depth: row.depth, items: inside });
    }
    return items;
  };
  return take(0);
}

// A group's consecutive entry rows as runs, which the page draws in one piece each; the row at
// `apart` (the one being renamed) stands alone. A run is known by its place among its group's
// runs, so a folder listed again keeps its runs and only the rows that changed are drawn again.
export interface RowRun {
  type: 'run';
  key: string;
  rows: Extract<Row, { type: 'entry' }>[];
}

export function runsOf(items: readonly (Row | RowGroup)[], groupKey: string, apart: string | null): (Row | RowGroup | RowRun)[] {
  const out: (Row | RowGroup | RowRun)[] = [];
  let run: RowRun | null = null;
  let count = 0;
  for (const item of items) {
    if (item.type === 'entry' && item.path !== apart) {
      if (!run) {
        run = { type: 'run', key: `run:${groupKey}:${count++}`, rows: [] };
        out.push(run);
      }
      run.rows.push(item);
      continue;
    }
    run = null;
    out.push(item);
  }
  return out;
}

// Rows not in the previous paint are new; more than a few at once (a folder opened) are not
// animated at all.
export function newRowPaths(rows: readonly Row[], previous: ReadonlySet<string>): Set<string> {
  const added = new Set<string>();
  if (previous.size === 0) return added;
  for (const row of rows) {
    if (row.type !== 'entry' || previous.has(row.path)) continue;
    added.add(row.path);
    if (added.size > MAX_NEW_ROWS) return new Set();
  }
  return added;
}

export interface GitMarks {
  files: Map<string, string>;
  dirs: Set<string>;
}

// Every changed file by its absolute path, and every folder from it up to the git root.
export function gitMarks(git: GitStatus | null): GitMarks {
  const marks: GitMarks = { files: new Map(), dirs: new Set() };
  if (!git?.isRepo || !git.root) return marks;
  const root = trimSlash(normalizePath(git.root));
  for (const change of git.changes) {
    const relative = change.path.replace(/\/+$/, '');
    if (relative === '') continue;
    const path = joinPath(root, relative);
    marks.files.set(path, change.status);
    let folder = path;
    while (folder !== root) {
      const cut = folder.lastIndexOf('/');
      if (cut <= 0) break;
      folder = folder.slice(0, cut);
      if (marks.dirs.has(folder)) break;
      marks.dirs.add(folder);
      if (folder === root) break;
    }
  }
  return marks;
}

const LETTERS: Readonly<Record<string, string>> = {
  modified: 'M',
  added: 'A',
  deleted: 'D',
  renamed: 'R',
  copied: 'C',
  typechange: 'T',
  untracked: 'U',
  conflict: '!',
};

export const statusLetter = (status: string): string => LETTERS[status] ?? '•';
export const statusLabelKey = (status: string): string | null => (status in LETTERS ? `terminal.explorer.status.${status}` : null);

export type MoveRefusal = 'terminal.explorer.rootCannotMove' | 'terminal.explorer.folderCannotContainItself';

// Why an entry cannot go into a folder, 'stay' when it is already there, or null when it may.
export function moveGuard(root: string, from: string, folder: string, copy: boolean): MoveRefusal | 'stay' | null {
  const source = trimSlash(normalizePath(from));
  const target = trimSlash(normalizePath(folder));
  if (source === trimSlash(normalizePath(root))) return 'terminal.explorer.rootCannotMove';
  if (isInside(source, target)) return 'terminal.explorer.folderCannotContainItself';
  if (!copy) {
    const cut = source.lastIndexOf('/');
    const parent = cut <= 0 ? '/' : source.slice(0, cut);
    if (parent === target) return 'stay';
  }
  return null;
}

export type IconKind = 'folder' | 'folder-open' | 'image' | 'markdown' | 'json' | 'code' | 'other';

const CODE = new Set(
  'js jsx ts tsx mjs cjs py rs go rb php java kt swift c h cpp hpp cs sh zsh bash css scss html vue svelte sql lua toml yaml yml xml'.split(' '),
);

export function iconKindOf(name: string, dir: boolean, expanded: boolean): IconKind {
  if (dir) return expanded ? 'folder-open' : 'folder';
  const kind = fileKindOf(name);
  if (kind === 'image') return 'image';
  if (kind === 'markdown') return 'markdown';
  const extension = extensionOf(name);
  if (extension === 'json') return 'json';
  return CODE.has(extension) ? 'code' : 'other';
}

// The part of a name that a rename selects: before the last dot, or all of it.
export function renameSelection(name: string): [number, number] {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? [0, dot] : [0, name.length];
}

// The folders between the root and a path, the path itself left out.
export function foldersDownTo(root: string, path: string): string[] {
  const top = trimSlash(normalizePath(root));
  const target = trimSlash(normalizePath(path));
  if (!isInside(top, target) || top === target) return [];
  const folders: string[] = [];
  let folder = target;
  for (;;) {
    const cut = folder.lastIndexOf('/');
    if (cut <= 0) break;
    folder = folder.slice(0, cut);
    if (!isInside(top, folder)) break;
    folders.unshift(folder);
    if (folder === top) break;
  }
  return folders;
}

// The expanded folders after a move: everything at or under the old path moves with it.
export function movedExpanded(expanded: ReadonlySet<string>, from: string, to: string): Set<string> {
  const source = trimSlash(from);
  return new Set([...expanded].map((path) => (path === source ? to : isInside(source, path) ? `${to}${path.slice(source.length)}` : path)));
}
