// The user's view of each project folder (open and closed folders, camera, selection, colours),
// kept in local storage for the 24 folders updated last. Every field is checked when read and
// when written; a stored value this page cannot read counts as nothing stored.

import { isRecord } from '../shared/values';
import type { Bulk } from './expand';

export const DOCGRAPH_STORE_KEY = 'quenda_terminals_docgraph';
export const STORED_ROOTS = 24;
export const STORED_OVERRIDES = 200;

export interface StoredView {
  x: number;
  y: number;
  s: number;
}

export interface RootState {
  bulk: Bulk;
  expanded: string[];
  collapsed: string[];
  view: StoredView | null;
  selected: string | null;
  tones: Record<string, string>;
  updatedAt: number;
}

export type StorageArea = Pick<Storage, 'getItem' | 'setItem'>;

const ids = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string' && id !== '').slice(-STORED_OVERRIDES) : [];

export function readView(value: unknown): StoredView | null {
  if (!isRecord(value)) return null;
  const { x, y, s } = value;
  const finite = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);
  return finite(x) && finite(y) && finite(s) && s > 0 ? { x, y, s } : null;
}

export function sanitiseRootState(value: unknown): RootState | null {
  if (!isRecord(value)) return null;
  const tones: Record<string, string> = {};
  if (isRecord(value.tones)) for (const [id, tone] of Object.entries(value.tones)) if (typeof tone === 'string' && tone !== '') tones[id] = tone;
  return {
    bulk: value.bulk === 'all' || value.bulk === 'none' ? value.bulk : null,
    expanded: ids(value.expanded),
    collapsed: ids(value.collapsed),
    view: readView(value.view),
    selected: typeof value.selected === 'string' ? value.selected : null,
    tones,
    updatedAt: typeof value.updatedAt === 'number' && Number.isFinite(value.updatedAt) ? value.updatedAt : 0,
  };
}

function readAll(area: StorageArea): Map<string, RootState> {
  const roots = new Map<string, RootState>();
  try {
    const parsed: unknown = JSON.parse(area.getItem(DOCGRAPH_STORE_KEY) ?? 'null');
    if (!isRecord(parsed) || parsed.version !== 1 || !isRecord(parsed.roots)) return roots;
    for (const [key, entry] of Object.entries(parsed.roots)) {
      const state = sanitiseRootState(entry);
      if (state) roots.set(key, state);
    }
  } catch {
    // Unreadable storage or text: nothing stored.
  }
  return roots;
}

export function readRootState(area: StorageArea | null, rootKey: string): RootState | null {
  return area ? (readAll(area).get(rootKey) ?? null) : null;
}

// Writes one root's entry and keeps only the entries updated last. A refused write is dropped.
export function writeRootState(area: StorageArea | null, rootKey: string, state: RootState): void {
  if (!area) return;
  const roots = readAll(area);
  const clean = sanitiseRootState(state);
  if (!clean) return;
  roots.set(rootKey, clean);
  const kept = [...roots].sort(([, a], [, b]) => b.updatedAt - a.updatedAt).slice(0, STORED_ROOTS);
  try {
    area.setItem(DOCGRAPH_STORE_KEY, JSON.stringify({ version: 1, roots: Object.fromEntries(kept) }));
  } catch {
    // A full or refused storage keeps the view for this page only.
  }
}
