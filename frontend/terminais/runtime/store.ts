// The page's saved form of its sessions and of the Terminals view's layout, in local storage.
//
// A store that cannot be read is not an empty store: the caller learns that the read failed, so it
// does not take "no sessions" for the truth and ask the native side to delete every saved history.

import { isRecord } from '../../shared/values';

export const STORE_KEY = 'quenda_terminals';
export const PHONE_STORE_KEY = 'quenda_terminals_phone';
export const LAYOUT_KEY = 'quenda_terminals_layout';
const LEGACY_KEYS: Readonly<Record<string, string>> = {
  [STORE_KEY]: 'hq_terminals',
  [PHONE_STORE_KEY]: 'hq_terminals_phone',
  [LAYOUT_KEY]: 'hq_terminals_layout',
};
// Where an unreadable store's text is kept before the first save writes over it.
export const DAMAGED_SUFFIX = '_damaged';
export const RECENT_LIMIT = 10;

export interface StoredSession {
  id: string;
  cwd: string;
  name: string;
  customName: boolean;
  subtitle: string;
  color: string | null;
  pinned: boolean;
  createdAt: number;
  editor: { tabs: string[]; activeId: string | null; activePath?: string | null; ratio: number | null };
  explorer: { root: string; expanded: string[]; followCwd: boolean };
  browser: { open: boolean; url: string };
  docgraph: { open: boolean };
}

export interface TerminalStore {
  version: 2;
  sessions: Partial<StoredSession>[];
  selectedId: string | null;
  recent: string[];
}

export type StoreRead = { ok: true; store: TerminalStore } | { ok: false; store: TerminalStore; text: string | null; error: unknown };

export type StorageArea = Pick<Storage, 'getItem' | 'setItem'>;

export function emptyStore(): TerminalStore {
  return { version: 2, sessions: [], selectedId: null, recent: [] };
}

function defaultArea(): StorageArea | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// The current key's text, else the legacy key's, copied under the current key (the legacy key
// stays). Throws when storage itself refuses the read.
export function readWithLegacy(area: StorageArea, key: string): string | null {
  const current = area.getItem(key);
  if (current !== null) return current;
  const legacyKey = LEGACY_KEYS[key];
  const legacy = legacyKey ? area.getItem(legacyKey) : null;
  if (legacy !== null) {
    try {
      area.setItem(key, legacy);
    } catch {
      // The copy is a convenience; the text was read either way.
    }
  }
  return legacy;
}

class StoreFormatError extends Error {
  override readonly name = 'StoreFormatError';
}

export function parseStore(text: string | null): TerminalStore {
  const value: unknown = JSON.parse(text ?? 'null');
  if (value === null) return emptyStore();
  if (!isRecord(value)) throw new StoreFormatError(`the saved sessions are a ${Array.isArray(value) ? 'list' : typeof value}, not a record`);
  const recent = Array.isArray(value.recent) ? value.recent.filter((entry): entry is string => typeof entry === 'string') : [];
  if (value.version === 2) {
    return {
      version: 2,
      sessions: Array.isArray(value.sessions) ? value.sessions.filter(isRecord) : [],
      selectedId: typeof value.selectedId === 'string' ? value.selectedId : null,
      recent,
    };
  }
  if (value.version === 1 || (value.version === undefined && Array.isArray(value.panels))) {
    const panels = Array.isArray(value.panels) ? value.panels : [];
    const sessions = panels.filter((panel) => isRecord(panel) && typeof panel.cwd === 'string').map((panel) => ({ cwd: (panel as { cwd: string }).cwd }));
    return { version: 2, sessions, selectedId: null, recent };
  }
  throw new StoreFormatError(`the saved sessions have the unknown version ${JSON.stringify(value.version)}`);
}

export function loadStore(key: string, area: StorageArea | null = defaultArea()): StoreRead {
  if (!area) return { ok: false, store: emptyStore(), text: null, error: new Error('local storage is not available') };
  let text: string | null = null;
  try {
    text = readWithLegacy(area, key);
    return { ok: true, store: parseStore(text) };
  } catch (error) {
    return { ok: false, store: emptyStore(), text, error };
  }
}

// Storage errors are dropped: the page keeps working from memory.
export function writeStore(key: string, store: TerminalStore, area: StorageArea | null = defaultArea()): void {
  try {
    area?.setItem(key, JSON.stringify(store));
  } catch {
    // Nothing to do; the next save tries again.
  }
}

export function keepDamaged(key: string, text: string, area: StorageArea | null = defaultArea()): void {
  try {
    if (area && area.getItem(key + DAMAGED_SUFFIX) === null) area.setItem(key + DAMAGED_SUFFIX, text);
  } catch {
    // Nothing more can be kept.
  }
}

export function withRecent(recent: readonly string[], folder: string): string[] {
  return [folder, ...recent.filter((entry) => entry !== folder)].slice(0, RECENT_LIMIT);
}

// Layout of the Terminals view.

export interface TerminalLayout {
  sessionsWidth: number;
  explorerWidth: number;
  editorRatio: number;
  fontSize: number;
  sessionsCollapsed: boolean;
  explorerCollapsed: boolean;
  noticedSessions: boolean;
  noticedExplorer: boolean;
  focus: boolean;
}

type NumberField = 'sessionsWidth' | 'explorerWidth' | 'editorRatio' | 'fontSize';
type FlagField = 'sessionsCollapsed' | 'explorerCollapsed' | 'noticedSessions' | 'noticedExplorer';

export const LAYOUT_BOUNDS: Readonly<Record<NumberField, { min: number; max: number; fallback: number }>> = {
  sessionsWidth: { min: 200, max: 360, fallback: 240 },
  explorerWidth: { min: 220, max: 440, fallback: 260 },
  editorRatio: { min: 0.2, max: 0.85, fallback: 0.55 },
  fontSize: { min: 10, max: 20, fallback: 12 },
};
const FLAGS: readonly FlagField[] = ['sessionsCollapsed', 'explorerCollapsed', 'noticedSessions', 'noticedExplorer'];

export function defaultLayout(): TerminalLayout {
  return {
    sessionsWidth: 240,
    explorerWidth: 260,
    editorRatio: 0.55,
    fontSize: 12,
    sessionsCollapsed: false,
    explorerCollapsed: false,
    noticedSessions: false,
    noticedExplorer: false,
    focus: false,
  };
}

export function checkLayout(value: unknown, focus = false): TerminalLayout {
  const layout = defaultLayout();
  if (!isRecord(value)) return layout;
  for (const field of Object.keys(LAYOUT_BOUNDS) as NumberField[]) {
    const raw = value[field];
    if (typeof raw !== 'number' || !Number.isFinite(raw)) continue;
    const { min, max } = LAYOUT_BOUNDS[field];
    const number = field === 'fontSize' ? Math.round(raw) : raw;
    layout[field] = Math.min(max, Math.max(min, number));
  }
  for (const field of FLAGS) if (field in value) layout[field] = Boolean(value[field]);
  layout.focus = focus;
  return layout;
}

export function loadLayout(area: StorageArea | null = defaultArea()): TerminalLayout {
  try {
    return checkLayout(area ? JSON.parse(readWithLegacy(area, LAYOUT_KEY) ?? 'null') : null);
  } catch {
    return defaultLayout();
  }
}

export function writeLayout(layout: TerminalLayout, area: StorageArea | null = defaultArea()): void {
  const { focus: _focus, ...stored } = layout;
  try {
    area?.setItem(LAYOUT_KEY, JSON.stringify(stored));
  } catch {
    // Kept in memory for this page.
  }
}
