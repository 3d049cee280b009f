import { describe, expect, it, vi } from 'vitest';
import { isBroadRoot } from '../../docgraph/broad';
import { autoExpand, openFolders, visibleGraph } from '../../docgraph/expand';
import { matchSet, searchDocs } from '../../docgraph/search';
import { assignTones, groupOf } from '../../docgraph/tones';
import { absPath, buildDocTree, diffTrees, foldText, ROOT_ID } from '../../docgraph/tree';
import { answer, many } from './harness';

// Layouts of hundreds of folders take their time on a loaded machine; nothing here is timed.
vi.setConfig({ testTimeout: 60000 });

const tree = (relatives: string[], extra: Record<string, unknown> = {}) => buildDocTree(answer('/p', relatives, extra), 'p');

describe('building the tree', () => {
  it.each([
    ['a document below a document', ['a.md', 'a.md/b.md'], ['a.md']],
    ['a parent step', ['x/../y.md'], []],
    ['an absolute path', ['/abs.md'], []],
    ['an empty segment', ['a//b.md'], []],
    ['a current-folder step', ['./c.md', 'd/./e.md'], []],
    ['a duplicate', ['n.md', 'n.md'], ['n.md']],
    ['a folder named like a document first', ['f.md/g.md', 'f.md'], ['f.md/g.md']],
  ])('invalid_paths_are_rejected_and_counted: %s', (_case, relatives, kept) => {
    const built = tree(relatives);
    const documents = [...built.nodes.values()].filter((node) => node.kind === 'doc').map((node) => node.id);
    expect(documents).toEqual(kept);
    expect(built.rejected).toBe(relatives.length - kept.length);
  });

  it('entries_that_are_not_records_or_texts_are_rejected', () => {
    const built = buildDocTree({ root: '/p', docs: [null, 7, { relative: 3 }, { relative: 'ok.md', size: 'big' }] }, 'p');
    expect(built.rejected).toBe(3);
    expect(built.nodes.get('ok.md')).toMatchObject({ size: 0, modifiedMs: null, symlink: false, target: null });
    expect(buildDocTree({ root: '/p', docs: 'nope' }, 'p')).toMatchObject({ docCount: 0, dirCount: 0, rejected: 0 });
  });

  it('folders_leading_to_documents_are_nodes_with_counts', () => {
    const built = tree(['docs/api/b.md', 'docs/api/a.md']);
    expect([...built.nodes.keys()].sort()).toEqual(['.', 'docs', 'docs/api', 'docs/api/a.md', 'docs/api/b.md']);
    expect(built.dirCount).toBe(3);
    expect(built.nodes.get('docs')).toMatchObject({ kind: 'dir', parent: '.', depth: 1, docCount: 2, dirs: ['docs/api'], docs: [] });
    expect(built.nodes.get('docs/api')!.docs).toEqual(['docs/api/a.md', 'docs/api/b.md']);
    expect(built.nodes.get('docs/api/a.md')).toMatchObject({ depth: 3, parent: 'docs/api' });
  });

  it('children_are_sorted_by_folded_name_then_id', () => {
    const built = tree(['Zeta.md', 'ágora.md', 'Beta.md', 'beta.md']);
    expect(built.nodes.get(ROOT_ID)!.docs).toEqual(['ágora.md', 'Beta.md', 'beta.md', 'Zeta.md']);
    expect(foldText('Configuração Avançada')).toBe('configuracao avancada');
    expect(foldText(null)).toBe('');
  });

  it('issues_mark_the_nearest_folder_in_the_tree_and_the_root_when_incomplete', () => {
    const built = tree(['docs/a.md', 'b.md'], {
      issues: [{ relative: 'docs/private/deep', code: 'denied' }, { relative: 'elsewhere' }, { relative: '', code: 'io' }],
      issuesTotal: 3,
    });
    expect(built.nodes.get('docs')!.partial).toBe(true);
    expect(built.issuesByNode.get('docs')).toEqual([{ relative: 'docs/private/deep', code: 'denied' }]);
    expect(built.issuesByNode.get(ROOT_ID)).toEqual([{ relative: 'elsewhere', code: 'io' }, { relative: '', code: 'io' }]);
    expect(tree(['a.md'], { issuesTotal: 5 }).nodes.get(ROOT_ID)!.partial).toBe(true);
    expect(tree(['a.md'], { stopped: 'limit' }).nodes.get(ROOT_ID)!.partial).toBe(true);
    expect(tree(['a.md']).nodes.get(ROOT_ID)!.partial).toBe(false);
  });

  it.each([
    ['/p', ROOT_ID, '/p'],
    ['/p//', 'docs/a.md', '/p/docs/a.md'],
    ['/', ROOT_ID, '/'],
    ['/', 'a.md', '/a.md'],
  ])('absolute_paths_of_nodes: %s + %s', (root, id, expected) => {
    expect(absPath(root, id)).toBe(expected);
  });
});

describe('comparing trees', () => {
  it('a_folder_renamed_with_the_same_contents_is_one_rename', () => {
    const before = tree(['docs/guide/a.md', 'docs/guide/sub/b.md', 'docs/x.md']);
    const after = tree(['docs/manual/a.md', 'docs/manual/sub/b.md', 'docs/x.md']);
    const diff = diffTrees(before, after);
    // The subfolder moves with its parent; it is not a rename of its own.
    expect(diff.renames).toEqual([{ from: 'docs/guide', to: 'docs/manual', kind: 'dir' }]);
    expect(diff.changed).toBe(true);
  });

  it.each([
    ['case change of a name', ['README.md', 'x.md'], ['readme.md', 'x.md'], [['README.md', 'readme.md']]],
    ['the one removed and the one added of a folder', ['d/old.md', 'd/keep.md'], ['d/new.md', 'd/keep.md'], [['d/old.md', 'd/new.md']]],
    ['two removed, one added: only the same name pairs', ['A.md', 'B.md'], ['b.md'], [['B.md', 'b.md']]],
    ['two removed, two added with other names: no pairs', ['a.md', 'b.md'], ['c.md', 'd.md'], []],
    ['a move to another folder is no rename', ['a/x.md', 'a/y.md'], ['b/x.md', 'a/y.md'], []],
  ])('document_renames_pair_within_a_folder: %s', (_case, old, next, pairs) => {
    const diff = diffTrees(tree(old), tree(next));
    expect(diff.renames.filter((rename) => rename.kind === 'doc').map((rename) => [rename.from, rename.to])).toEqual(pairs);
  });

  it('a_folder_with_changed_contents_is_no_rename', () => {
    const diff = diffTrees(tree(['docs/guide/a.md']), tree(['docs/manual/a.md', 'docs/manual/b.md']));
    expect(diff.renames).toEqual([]);
    expect(diff.addedDirs).toEqual(['docs/manual']);
    expect(diff.removedDirs).toEqual(['docs/guide']);
  });

  it('only_the_fingerprint_can_tell_a_change_without_new_paths', () => {
    expect(diffTrees(tree(['a.md']), tree(['a.md'])).changed).toBe(false);
    expect(diffTrees(tree(['a.md']), tree(['a.md'], { fingerprint: 'other' })).changed).toBe(true);
  });
});

describe('opening folders', () => {
  const big = () => tree([...many('a', 1000), ...many('b', 600)]);

  it('the_budget_opens_the_largest_folders_first', () => {
    const decided = new Map<string, boolean>();
    expect([...autoExpand(big(), decided)].sort()).toEqual(['.', 'a']);
    expect(decided).toEqual(new Map([['.', true], ['a', true], ['b', false]]));
  });

  it('decisions_stick_when_the_tree_grows', () => {
    const decided = new Map<string, boolean>();
    autoExpand(big(), decided);
    // b shrinks below the budget and a grows past it: neither decision changes.
    const grown = tree([...many('a', 1400), ...many('b', 10), 'c/new.md']);
    expect([...autoExpand(grown, decided)].sort()).toEqual(['.', 'a', 'c']);
  });

  it('overrides_apply_over_bulk_and_automatic_choices', () => {
    const built = tree(['x/y/z.md', 'w/v.md']);
    const overrides = { expanded: new Set(['x/y', 'gone']), collapsed: new Set(['w', ROOT_ID]) };
    expect([...openFolders(built, 'none', overrides, new Map())].sort()).toEqual(['.', 'x/y']);
    expect([...openFolders(built, 'all', { expanded: new Set(), collapsed: new Set(['x']) }, new Map())].sort()).toEqual(['.', 'w', 'x/y']);
  });

  it('the_visible_graph_lists_open_subtrees_before_documents', () => {
    const built = tree(['r.md', 'x/a.md', 'x/y/b.md', 'w/c.md']);
    const graph = visibleGraph(built, new Set(['.', 'x']));
    expect(graph.dirs).toEqual(['.', 'w', 'x', 'x/y']);
    expect(graph.order).toEqual(['.', 'w', 'x', 'x/y', 'x/a.md', 'r.md']);
    expect(graph.links).toEqual([{ source: '.', target: 'w' }, { source: '.', target: 'x' }, { source: 'x', target: 'x/y' }]);
    expect(graph.hiddenDocs).toBe(2);
    expect(visibleGraph(tree([]), new Set(['.'])).dirs).toEqual([]);
  });
});

describe('colour groups', () => {
  const project = (docsIn = 20) => tree([...many('packages/a', 40), ...many('packages/b', 25), ...many('packages/c', 15), ...many('docs', docsIn)]);

  it('the_largest_branch_is_split_and_tones_follow_size', () => {
    const assignment = assignTones(project(), {});
    expect(assignment.tones).toEqual({ 'packages/a': 'ciano', 'packages/b': 'rosa', docs: 'indigo', 'packages/c': 'lima' });
    expect(assignment.groups.map((group) => [group.id, group.docCount])).toEqual([['packages/a', 40], ['packages/b', 25], ['docs', 20], ['packages/c', 15]]);
    expect(assignment.otherDocs).toBe(0);
    expect(groupOf(project(), 'packages/b/0003.md', assignment.tones)).toBe('packages/b');
  });

  it('tones_are_kept_across_a_rescan_and_renewed_by_regrouping', () => {
    const first = assignTones(project(), {});
    const again = assignTones(project(45), first.tones);
    expect(again.tones).toEqual(first.tones);
    expect(again.changed).toBe(false);
    expect(assignTones(project(45), first.tones, { regroup: true }).tones.docs).toBe('ciano');
  });

  it('a_single_chain_is_followed_down_to_its_split', () => {
    const assignment = assignTones(tree([...many('src/pkg/one', 30), ...many('src/pkg/two', 30), 'z.md']), {});
    expect(assignment.tones).toEqual({ 'src/pkg/one': 'ciano', 'src/pkg/two': 'rosa' });
    expect(assignment.otherDocs).toBe(1);
  });

  it('previous_tones_that_no_longer_fit_are_dropped', () => {
    const assignment = assignTones(tree(['a/x.md', 'b/y.md']), { a: 'ciano', gone: 'rosa', b: 'ciano', 'a/x.md': 'lima' });
    expect(assignment.tones).toEqual({ a: 'ciano', b: 'rosa' });
    expect(assignTones(tree([]), { a: 'ciano' })).toMatchObject({ tones: {}, changed: true });
  });
});

describe('searching', () => {
  const built = tree(['README.md', 'docs/thread-notes.md', 'docs/guia/Início.md', 'zeta/alpha.md']);

  it('an_empty_query_lists_documents_by_folded_path', () => {
    expect(searchDocs(built, '  ').map((hit) => hit.id)).toEqual(['docs/guia/Início.md', 'docs/thread-notes.md', 'README.md', 'zeta/alpha.md']);
    expect(searchDocs(built, '', { limit: 2 })).toHaveLength(2);
  });

  it.each([
    ['read', [['README.md', 791], ['docs/thread-notes.md', 585]]],
    ['rdm', [['README.md', 91], ['docs/thread-notes.md', 80]]],
    ['inicio', [['docs/guia/Início.md', 791]]],
    ['docs', [['docs', 1000], ['docs/guia', 391], ['docs/guia/Início.md', 381], ['docs/thread-notes.md', 380]]],
    ['guia notes', []],
    ['zeta alpha', [['zeta/alpha.md', 287]]],
  ])('scores_rank_names_over_paths: %s', (query, expected) => {
    expect(searchDocs(built, query).map((hit) => [hit.id, hit.score])).toEqual(expected);
  });

  it('only_scores_above_100_are_highlighted', () => {
    expect(matchSet(built, 'rdm')).toEqual(new Set());
    expect(matchSet(built, 'read')).toEqual(new Set(['README.md', 'docs/thread-notes.md']));
    expect(matchSet(built, ' ')).toBeNull();
    expect(searchDocs(built, 'docs', { includeDirs: false }).map((hit) => hit.id)).not.toContain('docs');
  });
});

describe('broad roots', () => {
  it.each([
    ['/', true],
    ['', true],
    ['/Users', true],
    ['/Users/ana', true],
    ['/Users/ana/', true],
    ['/Users/ana/projects', false],
    ['/Users/ana/Library', true],
    ['/Volumes/Backup', true],
    ['/private', true],
    ['/usr', true],
    ['/home', true],
    ['/home/ana', false],
    ['/home/ana/src', false],
    ['/media', true],
    ['/media/usb', true],
    ['/media/ana/usb', false],
    ['/mnt/disk', true],
    ['/proc', true],
    ['/sys', true],
    ['/dev', true],
    ['/run', true],
    ['/srv', true],
    ['/boot', true],
    ['/etc', true],
    ['/etc/nginx', false],
    ['/srv/site', false],
    ['/opt/app', false],
  ])('broad_roots_wait_for_confirmation: %s is %s', (root, broad) => {
    expect(isBroadRoot(root)).toBe(broad);
  });
});

describe('the demo project', () => {
  it('the_large_demo_graph_opens_within_the_budget', async () => {
    const { buildDemoGraph, realDocumentList } = await import('../../terminais/workspace/demo-docgraph');
    const built = buildDocTree(buildDemoGraph('/demo/monorepo-grande', realDocumentList()), 'monorepo-grande');
    expect(built.rejected).toBe(0);
    expect(built.docCount).toBe(767);
    const open = autoExpand(built, new Map());
    const graph = visibleGraph(built, open);
    expect(graph.dirs.length + graph.docs.length).toBeLessThanOrEqual(1500);
    expect(graph.docs.length).toBeGreaterThan(0);
  });
});
