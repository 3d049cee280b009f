import { describe, expect, it } from 'vitest';
import { buildRows, foldersDownTo, gitMarks, groupRows, movedExpanded, moveGuard, newRowPaths, renameSelection, runsOf, statusLetter, visibleFolders } from '../../terminais/explorer/model';
import type { ListingNode } from '../../terminais/runtime/session';
import type { ListedEntry } from '../../terminais/workspace/answers';
import { readGitStatus } from '../../terminais/workspace/answers';

const entry = (path: string, kind: ListedEntry['kind'] = 'file', targetKind: ListedEntry['targetKind'] = null): ListedEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  kind,
  targetKind,
  size: 0,
  modifiedMs: 1,
  hidden: path.slice(path.lastIndexOf('/') + 1).startsWith('.'),
});
const node = (entries: ListedEntry[], fields: Partial<ListingNode> = {}): ListingNode => ({ entries, total: entries.length, truncated: false, loading: false, error: null, loadedAt: 1, ...fields });

const root = '/p';
const nodes = new Map<string, ListingNode>([
  ['/p', node([entry('/p/src', 'dir'), entry('/p/link', 'symlink', 'dir'), entry('/p/docs', 'dir'), entry('/p/a.md')], { truncated: true, total: 9000 })],
  ['/p/src', node([entry('/p/src/main.ts')])],
  ['/p/link', node([])],
]);

describe('the rows of the tree', () => {
  it('rows_skip_folders_or_show_collapsed_ones', () => {
    const state = { root, expanded: new Set(['/p', '/p/src', '/p/link', '/p/docs']), nodes };
    expect(visibleFolders(state)).toEqual(['/p', '/p/src', '/p/link', '/p/docs']);
    const rows = buildRows(state, { kind: 'new-file', parent: '/p/src', value: '' });
    expect(rows.map((row) => `${row.type}:${row.depth}:${'path' in row ? row.path : ''}`)).toEqual([
      'entry:0:/p/src',
      'edit:1:',
      'entry:1:/p/src/main.ts',
      'entry:0:/p/link',
      'empty:1:',
      'entry:0:/p/docs',
      'loading:1:',
      'entry:0:/p/a.md',
      'more:0:',
    ]);
    expect(rows.at(-1)).toMatchObject({ shown: 4, total: 9000 });
    expect(visibleFolders({ root, expanded: new Set(['/p']), nodes })).toEqual(['/p']);
  });

  it('groups_lose_rows_or_their_order', () => {
    const deeper = new Map([...nodes, ['/p/src', node([entry('/p/src/lib', 'dir'), entry('/p/src/main.ts')])], ['/p/src/lib', node([entry('/p/src/lib/x.ts')])]]);
    const state = { root, expanded: new Set(['/p', '/p/src', '/p/src/lib', '/p/link', '/p/docs']), nodes: deeper };
    const rows = buildRows(state, { kind: 'new-file', parent: '/p/src', value: '' });
    type Item = ReturnType<typeof groupRows>[number];
    const shape = (item: Item): unknown => (item.type === 'group' ? { [item.key]: [item.depth, ...item.items.map(shape)] } : item.key);
    expect(groupRows(rows).map(shape)).toEqual([
      '/p/src',
      { 'group:/p/src': [1, 'edit:/p/src', '/p/src/lib', { 'group:/p/src/lib': [2, '/p/src/lib/x.ts'] }, '/p/src/main.ts'] },
      '/p/link',
      { 'notes:/p/link': [1, 'empty:/p/link'] },
      '/p/docs',
      { 'notes:/p/docs': [1, 'loading:/p/docs'] },
      '/p/a.md',
      'more:/p',
    ]);
    const flat = (items: Item[]): string[] => items.flatMap((item) => (item.type === 'group' ? flat(item.items) : [item.key]));
    expect(flat(groupRows(rows))).toEqual(rows.map((row) => row.key));
  });

  it('runs_lose_rows_or_draw_the_renamed_row_among_them', () => {
    const state = { root, expanded: new Set(['/p', '/p/src']), nodes };
    const items = groupRows(buildRows(state, null));
    type Item = ReturnType<typeof runsOf>[number];
    const shape = (item: Item): unknown => (item.type === 'run' ? { [item.key]: item.rows.map((row) => row.path) } : item.key);
    expect(runsOf(items, 'root', null).map(shape)).toEqual([
      { 'run:root:0': ['/p/src'] },
      'group:/p/src',
      { 'run:root:1': ['/p/link', '/p/docs', '/p/a.md'] },
      'more:/p',
    ]);
    // The renamed row stands alone; the runs after it keep counting by place.
    expect(runsOf(items, 'root', '/p/docs').map(shape)).toEqual([
      { 'run:root:0': ['/p/src'] },
      'group:/p/src',
      { 'run:root:1': ['/p/link'] },
      '/p/docs',
      { 'run:root:2': ['/p/a.md'] },
      'more:/p',
    ]);
  });

  it('failed_listing_hides_the_entries_it_had', () => {
    const failed = new Map([['/p', node([entry('/p/a.md')], { error: 'sem permissão' })]]);
    expect(buildRows({ root, expanded: new Set(['/p']), nodes: failed }, null).map((row) => row.type)).toEqual(['error', 'entry']);
  });

  it('a_folder_being_listed_again_keeps_its_rows', () => {
    const cases: [string, Partial<ListingNode>, ListedEntry[], string[]][] = [
      ['first listing', { loading: true, loadedAt: 0 }, [], ['loading']],
      ['empty folder listed again', { loading: true }, [], ['empty']],
      ['folder listed again', { loading: true }, [entry('/p/a.md')], ['entry']],
      ['failed folder listed again', { loading: true, loadedAt: 0, error: 'sem permissão' }, [], ['error']],
    ];
    for (const [what, fields, entries, rows] of cases) {
      const state = { root, expanded: new Set(['/p']), nodes: new Map([['/p', node(entries, fields)]]) };
      expect(buildRows(state, null).map((row) => row.type), what).toEqual(rows);
    }
  });

  it('opening_a_big_folder_animates_every_row', () => {
    const rows = buildRows({ root, expanded: new Set(['/p', '/p/src']), nodes }, null);
    expect([...newRowPaths(rows, new Set(['/p/src', '/p/link', '/p/docs', '/p/a.md']))]).toEqual(['/p/src/main.ts']);
    const many = Array.from({ length: 61 }, (_, index) => ({ type: 'entry' as const, key: `/q/${index}`, path: `/q/${index}`, entry: entry(`/q/${index}`), depth: 0, dir: false, expanded: false }));
    expect(newRowPaths(many, new Set(['/x'])).size).toBe(0);
    expect(newRowPaths(many, new Set()).size).toBe(0);
  });
});

describe('git marks', () => {
  it('marks_miss_the_folders_above_a_change', () => {
    const git = readGitStatus({
      isRepo: true,
      root: '/p',
      branch: 'main',
      changes: [
        { path: 'src/deep/x.ts', status: 'modified' },
        { path: 'src/y.ts', status: 'untracked' },
        { path: 'docs/', status: 'untracked' },
      ],
    });
    const marks = gitMarks(git);
    expect(Object.fromEntries(marks.files)).toEqual({ '/p/src/deep/x.ts': 'modified', '/p/src/y.ts': 'untracked', '/p/docs': 'untracked' });
    expect([...marks.dirs].sort()).toEqual(['/p', '/p/src', '/p/src/deep']);
    expect(gitMarks(readGitStatus({ isRepo: false })).files.size).toBe(0);
  });

  it.each([
    ['modified', 'M'],
    ['untracked', 'U'],
    ['conflict', '!'],
    ['ignored', '•'],
  ])('status_%s_shows_the_wrong_letter', (status, letter) => expect(statusLetter(status)).toBe(letter));
});

describe('moving entries', () => {
  it.each([
    ['/p', '/p/src', false, 'terminal.explorer.rootCannotMove'],
    ['/p/src', '/p/src/lib', false, 'terminal.explorer.folderCannotContainItself'],
    ['/p/src', '/p/src', true, 'terminal.explorer.folderCannotContainItself'],
    ['/p/src/a.ts', '/p/src', false, 'stay'],
    ['/p/src/a.ts', '/p/src', true, null],
    ['/p/src', '/p/srcold', false, null],
    ['/p/a.md', '/p/src', false, null],
  ])('moving_%s_into_%s_copy_%s_is_not_%s', (from, folder, copy, verdict) => expect(moveGuard('/p', from, folder, copy)).toBe(verdict));

  it('moved_folder_loses_its_open_subfolders', () => {
    expect([...movedExpanded(new Set(['/p', '/p/src', '/p/src/lib', '/p/srcx']), '/p/src', '/p/docs/src')]).toEqual(['/p', '/p/docs/src', '/p/docs/src/lib', '/p/srcx']);
  });

  it('reveal_opens_the_wrong_folders', () => {
    expect(foldersDownTo('/p', '/p/a/b/c.md')).toEqual(['/p', '/p/a', '/p/a/b']);
    expect(foldersDownTo('/p', '/q/x')).toEqual([]);
  });

  it.each([
    ['notes.old.md', [0, 9]],
    ['Makefile', [0, 8]],
    ['.env', [0, 4]],
  ])('rename_of_%s_selects_the_wrong_part', (name, range) => expect(renameSelection(name)).toEqual(range));
});
