import { describe, expect, it } from 'vitest';
import { ACCESS_SIBLINGS, accessItemId, accessWindow } from '../../docgraph/access';
import { buildDocTree, ROOT_ID } from '../../docgraph/tree';

const many = Array.from({ length: ACCESS_SIBLINGS + 20 }, (_, index) => `big/p${String(index).padStart(3, '0')}.md`);
const tree = buildDocTree({ docs: ['README.md', 'a/one.md', 'a/b/two.md', 'a/b/three.md', ...many].map((relative) => ({ relative })) } as never, 'proj');
// The keyboard order the scene would give: every node, in the tree's own order.
const order = [...tree.nodes.keys()];
const ids = (selected: string | null, expanded: string[] = []) => accessWindow(tree, order, selected, new Set(expanded), 's1').map((item) => item.id);

describe('the hidden tree around the selection', () => {
  it.each([
    { case: 'nothing selected: the root and its children', selected: null, expanded: [ROOT_ID], wanted: [ROOT_ID, 'README.md', 'a', 'big'] },
    { case: 'a deep document: its ancestors and siblings', selected: 'a/b/two.md', expanded: [], wanted: [ROOT_ID, 'a', 'a/b', 'a/b/two.md', 'a/b/three.md'] },
    { case: 'a closed folder: no children', selected: 'a', expanded: [], wanted: [ROOT_ID, 'README.md', 'a', 'big'] },
    { case: 'an open folder: its children too', selected: 'a', expanded: ['a'], wanted: [ROOT_ID, 'README.md', 'a', 'a/b', 'a/one.md', 'big'] },
  ])('$case', ({ selected, expanded, wanted }) => {
    expect(new Set(ids(selected, expanded))).toEqual(new Set(wanted));
    const shown = ids(selected, expanded);
    expect(shown).toEqual([...shown].sort((x, y) => order.indexOf(x) - order.indexOf(y)));
  });

  it('a_crowded_folder_shows_only_the_first_siblings_with_their_true_positions', () => {
    const items = accessWindow(tree, order, 'big/p005.md', new Set(['big']), 's1');
    const siblings = items.filter((item) => item.id.startsWith('big/'));
    expect(siblings).toHaveLength(ACCESS_SIBLINGS);
    const selected = items.find((item) => item.selected)!;
    expect(selected).toMatchObject({ position: 6, siblings: many.length, level: 3, expanded: null, domId: accessItemId('s1', 'big/p005.md') });
    expect(selected.domId).toBe('docgraph-s1-big%2Fp005.md');
  });

  it('a_node_missing_from_the_keyboard_order_is_left_out', () => {
    const shown = accessWindow(tree, order.filter((id) => id !== 'a/b/three.md'), 'a/b/two.md', new Set(), 's1').map((item) => item.id);
    expect(shown).not.toContain('a/b/three.md');
    expect(shown).toContain('a/b/two.md');
  });
});
