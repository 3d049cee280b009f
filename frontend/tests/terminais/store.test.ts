import { describe, expect, it } from 'vitest';
import { LAYOUT_KEY, STORE_KEY, checkLayout, loadLayout, loadStore, parseStore } from '../../terminais/runtime/store';
import { MemoryStorage } from './harness';

describe('saved sessions', () => {
  it('version_one_store_loses_panels_or_recent_folders', () => {
    const store = parseStore(JSON.stringify({ version: 1, panels: [{ cwd: '/a' }, { title: 'x' }, { cwd: '/b' }], recent: ['/a', '/c'] }));
    expect(store).toEqual({ version: 2, sessions: [{ cwd: '/a' }, { cwd: '/b' }], selectedId: null, recent: ['/a', '/c'] });
  });

  it('legacy_key_is_not_copied_or_is_removed', () => {
    const storage = new MemoryStorage();
    const text = JSON.stringify({ version: 2, sessions: [{ id: 's_1', cwd: '/p' }], selectedId: 's_1', recent: [] });
    storage.items.set('hq_terminals', text);
    const read = loadStore(STORE_KEY, storage);
    expect(read.ok).toBe(true);
    expect(read.store.sessions).toEqual([{ id: 's_1', cwd: '/p' }]);
    expect(storage.items.get(STORE_KEY)).toBe(text);
    expect(storage.items.get('hq_terminals')).toBe(text);
  });

  it.each([
    ['nothing stored', null, true, 0],
    ['a version 2 store', JSON.stringify({ version: 2, sessions: [{ cwd: '/x' }], selectedId: null, recent: [] }), true, 1],
    ['text that is not JSON', '{"version":2,"sess', false, 0],
    ['a list instead of a record', '[1,2]', false, 0],
    ['an unknown version', JSON.stringify({ version: 7, sessions: [] }), false, 0],
  ])('unreadable_store_reads_as_empty: %s', (_case, text, ok, count) => {
    const storage = new MemoryStorage();
    if (text !== null) storage.items.set(STORE_KEY, text);
    const read = loadStore(STORE_KEY, storage);
    expect(read.ok).toBe(ok);
    expect(read.store.sessions).toHaveLength(count);
  });

  it('storage_refusing_reads_counts_as_empty_store', () => {
    const storage = new MemoryStorage();
    storage.failReads = true;
    expect(loadStore(STORE_KEY, storage).ok).toBe(false);
  });
});

describe('layout', () => {
  it.each([
    [{ fontSize: 9.6 }, { fontSize: 10 }],
    [{ sessionsWidth: 500 }, { sessionsWidth: 360 }],
    [{ editorRatio: 0.1 }, { editorRatio: 0.2 }],
    [{ focus: true, explorerCollapsed: 1 }, { focus: false, explorerCollapsed: true }],
    [{ fontSize: 'large', explorerWidth: Number.NaN }, { fontSize: 12, explorerWidth: 260 }],
  ])('stored_layout_escapes_its_bounds %j', (stored, expected) => {
    expect(checkLayout(stored)).toMatchObject(expected);
  });

  it('legacy_layout_is_not_read', () => {
    const storage = new MemoryStorage();
    storage.items.set('hq_terminals_layout', JSON.stringify({ fontSize: 16 }));
    expect(loadLayout(storage).fontSize).toBe(16);
    expect(storage.items.get(LAYOUT_KEY)).toBe(JSON.stringify({ fontSize: 16 }));
  });
});
