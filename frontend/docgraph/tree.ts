// The document tree of one scan: every Markdown document below the root and the folders that lead
// to them, with counts, the folders a problem touched, and the comparison of two trees that tells
// renames from additions and removals.

import { isRecord } from '../shared/values';

export const ROOT_ID = '.';

export interface ScanDoc {
  relative: unknown;
  size?: unknown;
  modifiedMs?: unknown;
  symlink?: unknown;
  target?: unknown;
}

export interface ScanIssue {
  relative: string;
  code: string;
}

export interface ScanExcluded {
  symlinkDirs: number;
  outsideRoot: number;
  brokenLinks: number;
  invalidNames: number;
  vanished: number;
  cacheDirs: number;
}

// The answer of the scan as the engine reads it; every field is checked where it is used.
export interface ScanResult {
  root?: unknown;
  canonicalRoot?: unknown;
  docs?: unknown;
  dirs?: unknown;
  visited?: unknown;
  elapsedMs?: unknown;
  partial?: unknown;
  stopped?: unknown;
  issues?: unknown;
  issuesTotal?: unknown;
  excluded?: unknown;
  fingerprint?: unknown;
}

export type NodeKind = 'root' | 'dir' | 'doc';

export interface DocNode {
  id: string;
  kind: NodeKind;
  name: string;
  parent: string | null;
  depth: number;
  dirs: string[];
  docs: string[];
  docCount: number;
  partial: boolean;
  size: number;
  modifiedMs: number | null;
  symlink: boolean;
  target: string | null;
  key: string;
  pathKey: string;
}

export interface DocTree {
  nodes: Map<string, DocNode>;
  docCount: number;
  dirCount: number;
  fingerprint: string;
  partial: boolean;
  stopped: string | null;
  issuesTotal: number;
  rejected: number;
  issuesByNode: Map<string, ScanIssue[]>;
}

// Case and accents folded away: canonical decomposition without its combining marks, lower case.
export function foldText(value: unknown): string {
  const text = value === null || value === undefined ? '' : String(value);
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

const compareText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function absPath(root: string, id: string): string {
  const base = root.replace(/\/+$/, '');
  if (id === ROOT_ID) return base === '' ? '/' : base;
  return `${base}/${id}`;
}

export const parentOf = (id: string): string => {
  const cut = id.lastIndexOf('/');
  return cut < 0 ? ROOT_ID : id.slice(0, cut);
};

const lastSegment = (id: string) => id.slice(id.lastIndexOf('/') + 1);

function makeNode(id: string, kind: NodeKind, name: string, parent: string | null, depth: number): DocNode {
  return {
    id,
    kind,
    name,
    parent,
    depth,
    dirs: [],
    docs: [],
    docCount: 0,
    partial: false,
    size: 0,
    modifiedMs: null,
    symlink: false,
    target: null,
    key: foldText(name),
    pathKey: id === ROOT_ID ? '' : foldText(id),
  };
}

const finiteOrNull = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0);

function validRelative(relative: unknown): relative is string {
  if (typeof relative !== 'string' || relative === '' || relative.startsWith('/')) return false;
  return relative.split('/').every((segment) => segment !== '' && segment !== '.' && segment !== '..');
}

export function readIssues(value: unknown): ScanIssue[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).map((issue) => ({
    relative: typeof issue.relative === 'string' ? issue.relative : '',
    code: typeof issue.code === 'string' && issue.code !== '' ? issue.code : 'io',
  }));
}

export const stoppedOf = (result: ScanResult): string | null => (typeof result.stopped === 'string' && result.stopped !== '' ? result.stopped : null);

export function buildDocTree(result: ScanResult, rootName: string): DocTree {
  const nodes = new Map<string, DocNode>();
  const root = makeNode(ROOT_ID, 'root', rootName, null, 0);
  nodes.set(ROOT_ID, root);
  let rejected = 0;
  const docs = Array.isArray(result.docs) ? result.docs : [];
  for (const entry of docs) {
    const relative = isRecord(entry) ? entry.relative : undefined;
    if (!validRelative(relative) || nodes.has(relative)) {
      rejected++;
      continue;
    }
    const segments = relative.split('/');
    let blocked = false;
    for (let depth = 1; depth < segments.length && !blocked; depth++) {
      blocked = nodes.get(segments.slice(0, depth).join('/'))?.kind === 'doc';
    }
    if (blocked) {
      rejected++;
      continue;
    }
    let parent = root;
    for (let depth = 1; depth < segments.length; depth++) {
      const id = segments.slice(0, depth).join('/');
      let folder = nodes.get(id);
      if (!folder) {
        folder = makeNode(id, 'dir', segments[depth - 1]!, parent.id, depth);
        nodes.set(id, folder);
        parent.dirs.push(id);
      }
      parent = folder;
    }
    const doc = makeNode(relative, 'doc', segments.at(-1)!, parent.id, segments.length);
    const record = entry as Record<string, unknown>;
    doc.size = count(record.size);
    doc.modifiedMs = finiteOrNull(record.modifiedMs);
    doc.symlink = record.symlink === true;
    doc.target = typeof record.target === 'string' ? record.target : null;
    nodes.set(relative, doc);
    parent.docs.push(relative);
  }

  const folders = [...nodes.values()].filter((node) => node.kind !== 'doc').sort((a, b) => b.depth - a.depth);
  for (const folder of folders) {
    folder.docCount += folder.docs.length;
    if (folder.parent !== null) nodes.get(folder.parent)!.docCount += folder.docCount;
  }
  const byKey = (a: string, b: string) => compareText(nodes.get(a)!.key, nodes.get(b)!.key) || compareText(a, b);
  for (const folder of folders) {
    folder.dirs.sort(byKey);
    folder.docs.sort(byKey);
  }

  const issues = readIssues(result.issues);
  const issuesByNode = new Map<string, ScanIssue[]>();
  for (const issue of issues) {
    let at = issue.relative === '' ? ROOT_ID : issue.relative;
    while (at !== ROOT_ID && nodes.get(at)?.kind !== 'dir') at = parentOf(at);
    nodes.get(at)!.partial = true;
    const list = issuesByNode.get(at) ?? [];
    list.push(issue);
    issuesByNode.set(at, list);
  }
  const stopped = stoppedOf(result);
  const issuesTotal = Math.max(count(result.issuesTotal), issues.length);
  if (stopped !== null || issuesTotal > issues.length) root.partial = true;

  const docCount = root.docCount;
  return {
    nodes,
    docCount,
    dirCount: docCount === 0 ? 0 : folders.length,
    fingerprint: typeof result.fingerprint === 'string' ? result.fingerprint : '',
    partial: result.partial === true || stopped !== null || issues.length > 0,
    stopped,
    issuesTotal,
    rejected,
    issuesByNode,
  };
}

export interface Rename {
  from: string;
  to: string;
  kind: 'dir' | 'doc';
}

export interface TreeDiff {
  addedDocs: string[];
  removedDocs: string[];
  addedDirs: string[];
  removedDirs: string[];
  renames: Rename[];
  changed: boolean;
}

// The relative paths (below the folder) of every document under it, sorted and joined.
function signature(tree: DocTree, folderId: string): string {
  const prefix = `${folderId}/`;
  const paths: string[] = [];
  for (const node of tree.nodes.values()) if (node.kind === 'doc' && node.id.startsWith(prefix)) paths.push(node.id.slice(prefix.length));
  return paths.sort(compareText).join('\n');
}

const isAtOrBelow = (id: string, folder: string) => id === folder || id.startsWith(`${folder}/`);

export function diffTrees(before: DocTree | null, after: DocTree): TreeDiff {
  const old = before?.nodes ?? new Map<string, DocNode>();
  const diff: TreeDiff = { addedDocs: [], removedDocs: [], addedDirs: [], removedDirs: [], renames: [], changed: false };
  for (const node of after.nodes.values()) {
    if (node.kind === 'root' || old.has(node.id)) continue;
    (node.kind === 'doc' ? diff.addedDocs : diff.addedDirs).push(node.id);
  }
  for (const node of old.values()) {
    if (node.kind === 'root' || after.nodes.has(node.id)) continue;
    (node.kind === 'doc' ? diff.removedDocs : diff.removedDirs).push(node.id);
  }
  diff.changed =
    diff.addedDocs.length + diff.removedDocs.length + diff.addedDirs.length + diff.removedDirs.length > 0 || (before?.fingerprint ?? '') !== after.fingerprint;
  if (!before) return diff;

  const used = new Set<string>();
  const folderRenames: Rename[] = [];
  for (const from of diff.removedDirs) {
    const wanted = signature(before, from);
    if (wanted === '') continue;
    const candidates = diff.addedDirs.filter((to) => !used.has(to) && parentOf(to) === parentOf(from) && signature(after, to) === wanted);
    if (candidates.length !== 1) continue;
    used.add(candidates[0]!);
    folderRenames.push({ from, to: candidates[0]!, kind: 'dir' });
  }
  const removed = diff.removedDocs.filter((id) => !folderRenames.some((rename) => isAtOrBelow(id, rename.from)));
  const added = diff.addedDocs.filter((id) => !folderRenames.some((rename) => isAtOrBelow(id, rename.to)));
  const groups = new Map<string, { removed: string[]; added: string[] }>();
  const groupOf = (id: string) => {
    const key = parentOf(id);
    let group = groups.get(key);
    if (!group) groups.set(key, (group = { removed: [], added: [] }));
    return group;
  };
  for (const id of removed) groupOf(id).removed.push(id);
  for (const id of added) groupOf(id).added.push(id);
  const docRenames: Rename[] = [];
  for (const group of groups.values()) {
    const pool = [...group.added];
    const unpaired: string[] = [];
    for (const from of group.removed) {
      const name = foldText(lastSegment(from));
      const same = pool.filter((to) => foldText(lastSegment(to)) === name);
      if (same.length === 1) {
        docRenames.push({ from, to: same[0]!, kind: 'doc' });
        pool.splice(pool.indexOf(same[0]!), 1);
      } else unpaired.push(from);
    }
    if (unpaired.length === 1 && pool.length === 1) docRenames.push({ from: unpaired[0]!, to: pool[0]!, kind: 'doc' });
  }
  diff.renames = [...folderRenames, ...docRenames];
  return diff;
}
