import { describe, expect, it, vi } from 'vitest';
import { demoAnswer } from '../../terminais/workspace/demo';
import {
  buildFolderGroups,
  flatEntries,
  FOLDER_SCAN_LISTINGS,
  FolderBrowser,
  FolderScan,
  foldText,
  LISTING_CAP,
  parentName,
  readDirListing,
  readRepoListing,
  typedFolderPath,
  typedFolders,
  type BrowseState,
  type DirEntry,
  type RepoListing,
} from '../../terminais/view/folders';

const REPOS: RepoListing = {
  roots: [
    { label: 'Projects', path: '/home/ana/Projects', exists: true },
    { label: 'gone', path: '/home/ana/gone', exists: false },
    { label: 'Work', path: '/srv/Work', exists: true },
  ],
  repos: [
    { name: 'relatórios', path: '/home/ana/Projects/relatórios', root: 'Projects' },
    { name: 'api', path: '/home/ana/Projects/backend/api', root: 'Projects' },
    { name: 'old', path: '/home/ana/gone/old', root: 'gone' },
    { name: 'site', path: '/srv/Work/site', root: 'Work' },
  ],
};

const labelsOf = (query: string, recent: string[] = [], repos: RepoListing | null = REPOS) =>
  buildFolderGroups(recent, repos, query, 'Recentes').map((group) => [group.label, group.items.map((item) => item.name)]);

describe('folder groups', () => {
  it('groups_lose_order_or_keep_empty_roots', () => {
    expect(labelsOf('', ['/home/ana/a', '/'])).toEqual([
      ['Recentes', ['a', '/']],
      ['Projects', ['Projects', 'relatórios', 'api']],
      ['Work', ['Work', 'site']],
    ]);
  });

  it.each([
    ['relatorios', [['Projects', ['relatórios']]]],
    ['  RELATÓRIOS ', [['Projects', ['relatórios']]]],
    // Only the path holds "backend".
    ['backend', [['Projects', ['api']]]],
    ['srv/work', [['Work', ['Work', 'site']]]],
    ['nothing-like-it', []],
  ])('search_misses_folders_by_accent_case_or_path: %j', (query, expected) => {
    expect(labelsOf(query)).toEqual(expected);
  });

  it('a_root_that_does_not_exist_contributes_no_group', () => {
    expect(labelsOf('old')).toEqual([]);
  });

  it('recent_group_marks_parents_and_roots_do_not', () => {
    const groups = buildFolderGroups(['/home/ana/x/y'], REPOS, '', 'Recentes');
    expect(groups.map((group) => group.showParent)).toEqual([true, false, false]);
    expect(parentName('/home/ana/x/y')).toBe('x');
    expect(parentName('/y')).toBe('');
    expect(flatEntries(groups).map((entry) => entry.self)).toEqual([false, true, false, false, true, false]);
  });

  it('no_answer_yet_lists_only_recent_folders', () => {
    expect(labelsOf('', ['/a/b'], null)).toEqual([['Recentes', ['b']]]);
  });

  it('folding_keeps_accents_or_case', () => {
    expect(foldText('  Ação Ü ')).toBe('acao u');
  });
});

describe('native answers', () => {
  it.each([null, undefined, 'text', [], { roots: 'x', repos: 3 }])('malformed_repo_answer_breaks_the_picker: %j', (value) => {
    expect(readRepoListing(value)).toEqual({ roots: [], repos: [] });
  });

  it('malformed_records_take_good_ones_with_them', () => {
    const listing = readRepoListing({
      roots: [{ label: 'P', path: '/p', exists: true }, { label: 3, path: '/q' }, { label: 'E', path: '', exists: true }, null],
      repos: [{ name: 'a', path: '/p/a', root: 'P' }, { name: 'b', path: '/p/b' }, { name: 'c', path: '', root: 'P' }],
    });
    expect(listing).toEqual({ roots: [{ label: 'P', path: '/p', exists: true }], repos: [{ name: 'a', path: '/p/a', root: 'P' }] });
  });

  it('listing_grows_past_the_cap_without_its_note', () => {
    const entries = Array.from({ length: 250 }, (_, index) => ({ name: `d${index}`, path: `/p/d${index}` }));
    const cut = readDirListing({ path: '/p', parent: '/', entries, truncated: false });
    expect(cut.entries).toHaveLength(LISTING_CAP);
    expect(cut.truncated).toBe(true);
    const native = readDirListing({ path: '/p', parent: null, entries: entries.slice(0, 200), truncated: true });
    expect([native.entries.length, native.truncated]).toEqual([200, true]);
  });

  it('listing_without_a_path_is_taken_as_a_folder', () => {
    expect(() => readDirListing({ entries: [] })).toThrow();
    expect(() => readDirListing(null)).toThrow();
  });
});

// A listing function whose answers the test releases one by one, in any order.
function pendingLister() {
  const asked: { path: string | null; resolve: (value: unknown) => void; reject: (error: unknown) => void }[] = [];
  const list = (path: string | null) =>
    new Promise<unknown>((resolve, reject) => {
      asked.push({ path, resolve, reject });
    });
  return { asked, list };
}

const listing = (path: string, names: string[] = []) => ({ path, parent: path === '' ? null : '/', entries: names.map((name) => ({ name, path: `${path}/${name}` })), truncated: false });
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('browse listings', () => {
  it('stale_listing_replaces_a_newer_one', async () => {
    const { asked, list } = pendingLister();
    const states: (BrowseState | null)[] = [];
    const browser = new FolderBrowser(list, (state) => states.push(state));
    browser.open('/slow');
    browser.open('/fast');
    asked[1]!.resolve(listing('/fast', ['a']));
    await settle();
    asked[0]!.resolve(listing('/slow', ['old']));
    await settle();
    expect(browser.current()?.listing.path).toBe('/fast');
    expect(browser.current()?.loading).toBe(false);
    // A failure of the older listing is as stale as its answer.
    browser.open('/third');
    browser.open('/fourth');
    asked[2]!.reject('late failure');
    asked[3]!.resolve(listing('/fourth'));
    await settle();
    expect(browser.current()).toEqual({ listing: listing('/fourth'), loading: false, error: null });
  });

  it('failure_loses_the_previous_entries', async () => {
    const { asked, list } = pendingLister();
    const browser = new FolderBrowser(list, () => {});
    browser.open(null);
    asked[0]!.resolve(listing('', ['home']));
    await settle();
    browser.open('/denied');
    expect(browser.current()).toEqual({ listing: listing('', ['home']), loading: true, error: null });
    asked[1]!.reject({ code: 'denied', message: 'Arquivo indisponível para acesso móvel.' });
    await settle();
    expect(browser.current()).toEqual({ listing: listing('', ['home']), loading: false, error: 'Arquivo indisponível para acesso móvel.' });
    browser.open('/bad-answer');
    asked[2]!.resolve({ nonsense: true });
    await settle();
    expect(browser.current()?.listing).toEqual(listing('', ['home']));
    expect(browser.current()?.error).toBeTruthy();
  });

  it('listing_lands_after_leaving_browse_mode', async () => {
    const { asked, list } = pendingLister();
    const browser = new FolderBrowser(list, () => {});
    browser.open('/p');
    browser.stop();
    asked[0]!.resolve(listing('/p'));
    await settle();
    expect(browser.current()).toBeNull();
  });

  it('lister_that_throws_leaves_browse_mode_loading', async () => {
    const browser = new FolderBrowser(() => {
      throw new Error('no native side');
    }, () => {});
    browser.open(null);
    await settle();
    expect(browser.current()).toMatchObject({ loading: false, error: 'no native side' });
  });
});

describe('demo folders', () => {
  it('demo_browse_misses_starting_points_or_tree', async () => {
    const start = readDirListing(await demoAnswer('list_dirs', { path: null }));
    expect([start.path, start.parent]).toEqual(['', null]);
    const projects = start.entries.find((entry) => entry.name === 'Projects')!.path;
    const root = readDirListing(await demoAnswer('list_dirs', { path: projects }));
    expect(root.parent).toBeNull();
    const studio = root.entries[0]!;
    const inside = readDirListing(await demoAnswer('list_dirs', { path: studio.path }));
    expect(inside.entries.map((entry) => entry.name)).toEqual(['.github', 'apps', 'docs', 'packages', 'tools']);
    expect(inside.parent).toBe(projects);
    const repos = readRepoListing(await demoAnswer('list_repo_dirs', {}));
    expect(repos.roots).toHaveLength(1);
    expect(repos.repos.every((repo) => repo.root === repos.roots[0]!.label)).toBe(true);
  });
});

// A folder tree the way the native side lists it: only folders it has, the starting points for
// null, a refusal for anything else.
function treeLister(tree: Record<string, string[]>, roots: string[]) {
  const asked: (string | null)[] = [];
  const list = async (path: string | null) => {
    asked.push(path);
    if (path === null) return { path: '', parent: null, entries: roots.map((root) => ({ name: root.split('/').pop(), path: root })), truncated: false };
    const names = tree[path];
    if (!names) throw 'Arquivo indisponível para acesso móvel.';
    return listing(path, names);
  };
  return { asked, list };
}

const TREE: Record<string, string[]> = {
  '/home/ana': ['projects', 'Documentos'],
  '/home/ana/projects': ['demo', 'web-client', 'web-server'],
  '/home/ana/projects/demo': ['src'],
  '/home/ana/projects/web-client': [],
  '/home/ana/projects/web-server': [],
  '/home/ana/Documentos': [],
  '/home/ana/projects/demo/src': [],
};

describe('searching beyond the listed folders', () => {
  it.each([
    ['~', '/home/ana'],
    ['~/projects/demo', '/home/ana/projects/demo'],
    ['  ~/projects/demo/ ', '/home/ana/projects/demo'],
    ['/srv//', '/srv'],
    ['/', '/'],
    ['projects', null],
    ['~ana', null],
    ['', null],
  ])('typed_text_is_taken_for_the_wrong_path: %j', (query, path) => {
    expect(typedFolderPath(query, '/home/ana')).toBe(path);
  });

  it('typed_path_is_not_offered_or_not_completed', async () => {
    const { list } = treeLister(TREE, ['/home/ana']);
    expect(await typedFolders('/home/ana/projects/web-client', list)).toEqual([{ name: 'web-client', path: '/home/ana/projects/web-client' }]);
    // A path being typed: the folders its last part begins.
    expect((await typedFolders('/home/ana/projects/web', list)).map((folder) => folder.name)).toEqual(['web-client', 'web-server']);
    // Outside what the native side allows: nothing.
    expect(await typedFolders('/etc/nada', list)).toEqual([]);
  });

  it('home_form_of_a_path_finds_nothing', () => {
    const repos: RepoListing = { roots: [{ label: 'projects', path: '/home/ana/projects', exists: true }], repos: [{ name: 'demo', path: '/home/ana/projects/demo', root: 'projects' }] };
    const groups = buildFolderGroups([], repos, '~/projects/demo', 'Recentes', { home: '/home/ana' });
    expect(flatEntries(groups).map((entry) => entry.path)).toEqual(['/home/ana/projects/demo']);
  });

  it('typed_and_found_folders_come_in_the_wrong_place_or_twice', () => {
    const found: DirEntry[] = [
      { name: 'demo', path: '/home/ana/projects/demo' },
      { name: 'demo-antigo', path: '/home/ana/arquivo/demo-antigo' },
      { name: 'outra', path: '/home/ana/outra' },
    ];
    const groups = buildFolderGroups(['/home/ana/projects/demo'], null, 'demo', 'Recentes', {
      home: '/home/ana',
      typed: { label: 'Caminho', folders: [] },
      found: { label: 'Outras', folders: found },
    });
    expect(groups.map((group) => [group.label, group.items.map((item) => item.name)])).toEqual([
      ['Recentes', ['demo']],
      ['Outras', ['demo-antigo']],
    ]);
    const typed = buildFolderGroups([], null, '~/x', 'Recentes', { typed: { label: 'Caminho', folders: [{ name: 'x', path: '/home/ana/x' }] }, found: { label: 'Outras', folders: found } });
    expect(typed.map((group) => group.label)).toEqual(['Caminho']);
    // Without a text nothing is searched.
    expect(buildFolderGroups([], null, '', 'Recentes', { found: { label: 'Outras', folders: found } })).toEqual([]);
  });

  it('scan_misses_folders_two_levels_down_or_lists_without_bound', async () => {
    const { asked, list } = treeLister(TREE, ['/home/ana', '/media']);
    let seen: readonly DirEntry[] = [];
    const scan = new FolderScan(list, (folders) => (seen = folders));
    scan.start();
    scan.start();
    await vi.waitFor(() => expect(seen.map((folder) => folder.path)).toContain('/home/ana/projects/demo'));
    expect(seen.map((folder) => folder.path)).not.toContain('/home/ana/projects/demo/src');
    expect(asked.filter((path) => path === null)).toHaveLength(1);

    // Every listing counts, so a wide tree stops at the bound.
    const wide: Record<string, string[]> = { '/w': Array.from({ length: 300 }, (_, index) => `d${index}`) };
    for (let index = 0; index < 300; index++) wide[`/w/d${index}`] = ['x'];
    const many = treeLister(wide, ['/w']);
    const bounded = new FolderScan(many.list, () => {});
    bounded.start();
    await vi.waitFor(() => expect(many.asked.length).toBe(FOLDER_SCAN_LISTINGS));
    await settle();
    expect(many.asked.length).toBe(FOLDER_SCAN_LISTINGS);
  });
});
