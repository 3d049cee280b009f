import { describe, expect, it, vi } from 'vitest';
import { forceCollide, forceLink, forceManyBody, forceSimulation, forceX, forceY } from 'd3-force';
import { openFolders, visibleGraph } from '../../docgraph/expand';
import {
  ALPHA_DECAY,
  assignSlots,
  circleRadius,
  copyBodies,
  createSimulation,
  fitView,
  gapFor,
  fnv1a32,
  GraphLayout,
  hubRadius,
  runBounded,
  slotOffset,
  type SimNode,
} from '../../docgraph/layout';
import { buildDocTree, ROOT_ID } from '../../docgraph/tree';
import { answer, many } from './harness';

// Layouts of hundreds of folders take their time on a loaded machine; nothing here is timed.
vi.setConfig({ testTimeout: 60000 });

const tree = (relatives: string[]) => buildDocTree(answer('/p', relatives), 'p');

function laidOutWith(built: ReturnType<typeof tree>, open: string[]) {
  const layout = new GraphLayout();
  const openSet = openFolders(built, 'none', { expanded: new Set(open), collapsed: new Set() }, new Map());
  return { layout, ...layout.sync({ tree: built, open: openSet, visible: visibleGraph(built, openSet), tones: {}, rootLabel: 'p' }) };
}

function laidOut(relatives: string[], open: string[]) {
  const built = tree(relatives);
  const layout = new GraphLayout();
  const pass = (folders: string[]) => {
    const openSet = openFolders(built, 'none', { expanded: new Set(folders), collapsed: new Set() }, new Map());
    const input = { tree: built, open: openSet, visible: visibleGraph(built, openSet), tones: {}, rootLabel: 'p' };
    return { ...layout.sync(input), input };
  };
  pass(open);
  return { built, layout, pass };
}

describe('sizes', () => {
  it.each([
    ['root', 'root', 500, 16],
    ['one document', 'dir', 1, 8],
    ['no document', 'dir', 0, 8],
    ['a hundred documents', 'dir', 100, 6 + 1.9 * Math.log2(101)],
    ['a million documents', 'dir', 1e6, 24],
  ] as const)('hub_radius_grows_with_the_count_within_bounds: %s', (_case, kind, count, hub) => {
    expect(hubRadius(kind, count)).toBeCloseTo(hub, 9);
  });

  it('an_open_folder_of_one_document_has_a_circle_of_about_21_6', () => {
    expect(circleRadius(8, 1)).toBeCloseTo(9 * Math.sqrt(1 + (14 / 9) ** 2) + 5, 9);
    expect(circleRadius(8, 1)).toBeCloseTo(21.6, 1);
    expect(hubRadius('dir', 100)).toBeCloseTo(18.65, 2);
    expect(circleRadius(8, 0)).toBe(8);
  });

  it('slots_lie_on_a_sunflower_turned_by_the_folder_phase', () => {
    expect(fnv1a32('')).toBe(2166136261);
    expect(fnv1a32('a')).toBe(0xe40c292c);
    const first = slotOffset('docs', 8, 0);
    expect(Math.hypot(first.dx, first.dy)).toBeCloseTo(9 * (14 / 9), 9);
    const fifth = slotOffset('docs', 8, 4);
    expect(Math.hypot(fifth.dx, fifth.dy)).toBeCloseTo(9 * Math.sqrt(4 + (14 / 9) ** 2), 9);
    expect(slotOffset('other', 8, 0)).not.toEqual(first);
  });
});

describe('slots', () => {
  it.each([
    ['fresh documents take slots in order', undefined, ['a', 'b', 'c'], { a: 0, b: 1, c: 2 }],
    ['kept slots stay and new ones fill holes', { a: 0, c: 2 }, ['a', 'b', 'c', 'd'], { a: 0, b: 1, c: 2, d: 3 }],
    ['a removed sibling leaves its hole', { a: 0, b: 1, c: 2 }, ['a', 'c'], { a: 0, c: 2 }],
    ['a slot given away twice goes to the first', { a: 1, b: 1 }, ['a', 'b'], { a: 1, b: 0 }],
  ])('documents_keep_their_places: %s', (_case, previous, docs, expected) => {
    const slots = assignSlots(previous ? new Map(Object.entries(previous)) : undefined, docs);
    expect(Object.fromEntries(slots)).toEqual(expected);
  });

  it('closing_and_reopening_a_folder_keeps_its_slots', () => {
    const { layout, pass } = laidOut(['d/a.md', 'd/b.md', 'd/c.md', 'x.md'], ['d']);
    const before = Object.fromEntries(layout.slots.get('d')!);
    pass([]);
    expect(layout.simNodes.has('d')).toBe(true);
    expect(layout.simNodes.get('d')!.R).toBe(layout.simNodes.get('d')!.hub);
    pass(['d']);
    expect(Object.fromEntries(layout.slots.get('d')!)).toEqual(before);
  });

  it('a_folder_closed_and_reopened_under_a_moved_parent_keeps_its_offset', () => {
    const { layout, pass } = laidOut(['p/q/a.md', 'p/b.md', 'z.md'], ['p', 'p/q']);
    const parent = layout.simNodes.get('p')!;
    const child = layout.simNodes.get('p/q')!;
    child.x = parent.x + 30;
    child.y = parent.y - 40;
    pass([]);
    expect(layout.simNodes.has('p/q')).toBe(false);
    parent.x += 500;
    parent.y += 250;
    pass(['p', 'p/q']);
    const back = layout.simNodes.get('p/q')!;
    expect([back.x - parent.x, back.y - parent.y]).toEqual([30, -40]);
  });

  it('every_visible_folder_is_seeded_and_the_root_is_fixed_at_the_centre', () => {
    const { layout } = laidOut([...many('a/b', 3), ...many('c', 2), 'r.md'], ['a', 'a/b', 'c']);
    const nodes = [...layout.simNodes.values()];
    expect(nodes.map((node) => node.id)).toEqual(['.', 'a', 'a/b', 'c']);
    expect(nodes.every((node) => node.seeded && Number.isFinite(node.x) && Number.isFinite(node.y))).toBe(true);
    expect(layout.simNodes.get(ROOT_ID)).toMatchObject({ x: 0, y: 0, fx: 0, fy: 0 });
    const a = layout.simNodes.get('a')!;
    expect(Math.hypot(a.x, a.y)).toBeCloseTo(layout.simNodes.get(ROOT_ID)!.R + a.R + 56, 9);
  });

  it('a_folder_rename_moves_bodies_offsets_and_slots', () => {
    const { layout } = laidOut(['docs/guide/a.md', 'docs/guide/sub/b.md', 'x.md'], ['docs', 'docs/guide', 'docs/guide/sub']);
    const body = layout.simNodes.get('docs/guide')!;
    layout.parked.set('docs/guide/sub', { dx: 1, dy: 2 });
    layout.rename('docs/guide', 'docs/manual', 'dir');
    expect(layout.simNodes.get('docs/manual')).toBe(body);
    expect(body.id).toBe('docs/manual');
    expect(layout.parked.get('docs/manual/sub')).toEqual({ dx: 1, dy: 2 });
    expect(Object.fromEntries(layout.slots.get('docs/manual/sub')!)).toEqual({ 'docs/manual/sub/b.md': 0 });
  });
});

describe('forces and fitting', () => {
  const bodies = (count: number): SimNode[] =>
    Array.from({ length: count }, (_, index) => ({ id: String(index), depth: 1, hub: 8, R: 20, seeded: true, x: index * 3, y: index % 7, vx: 0, vy: 0 }));

  it('alpha_cools_to_rest_in_180_steps', () => {
    expect(1 - ALPHA_DECAY).toBeCloseTo(Math.pow(0.001, 1 / 180), 12);
    const sim = createSimulation(bodies(5), []);
    expect(sim.velocityDecay()).toBeCloseTo(0.45, 12);
    const steps = runBounded(sim, 300, 1e9, () => 0);
    expect(steps).toBeGreaterThanOrEqual(180);
    expect(steps).toBeLessThanOrEqual(181);
    expect(sim.alpha()).toBeLessThan(0.001);
  });

  it('a_spent_budget_stops_the_run_at_a_multiple_of_eight', () => {
    let clock = 0;
    const sim = createSimulation(bodies(5), []);
    expect(runBounded(sim, 300, 5, () => (clock += 10))).toBe(8);
  });

  it('bodies_end_apart_and_the_fixed_root_stays', () => {
    const nodes = bodies(30);
    nodes[0]!.fx = 0;
    nodes[0]!.fy = 0;
    const sim = createSimulation(nodes, nodes.slice(1).map((node) => ({ source: nodes[0]!, target: node })));
    runBounded(sim, 300, 1e9, () => 0);
    expect([nodes[0]!.x, nodes[0]!.y]).toEqual([0, 0]);
    let closest = Infinity;
    for (let i = 1; i < nodes.length; i++) for (let j = i + 1; j < nodes.length; j++) closest = Math.min(closest, Math.hypot(nodes[i]!.x - nodes[j]!.x, nodes[i]!.y - nodes[j]!.y));
    // Collision keeps circles of radius R + 10 from overlapping much.
    expect(closest).toBeGreaterThan(40);
  });

  it('a_copy_of_the_bodies_steps_on_to_the_same_places', () => {
    const nodes = bodies(30);
    nodes[0]!.fx = 0;
    nodes[0]!.fy = 0;
    const links = nodes.slice(1).map((node, index) => ({ source: nodes[index % 5]!, target: node }));
    const sim = createSimulation(nodes, links);
    runBounded(sim, 20, 1e9, () => 0);
    const copy = copyBodies(sim);
    const again = copy.nodes.map((node, index) => ({ ...node, id: String(index), hub: 8, seeded: true }));
    const twin = createSimulation(again, copy.links.map(([source, target]) => ({ source: again[source]!, target: again[target]! }))).alpha(copy.alpha);
    runBounded(sim, 60, 1e9, () => 0);
    runBounded(twin, 60, 1e9, () => 0);
    expect(again.map(({ x, y }) => [x, y])).toEqual(nodes.map(({ x, y }) => [x, y]));
    expect([again[0]!.x, again[0]!.y]).toEqual([0, 0]);
  });

  // The layout's own many-body and collision forces against d3-force's, with the same parameters,
  // on an opened tree of a few hundred folders and on bodies piled on one another (where both
  // nudge coincident bodies apart with the simulation's random numbers).
  const sameAsD3 = (nodes: SimNode[], links: { source: SimNode; target: SimNode }[]) => {
    const copy = (node: SimNode) => ({ ...node });
    const twins = nodes.map(copy);
    const at = new Map(nodes.map((node, index) => [node, index]));
    const twinLinks = links.map(({ source, target }) => ({ source: twins[at.get(source)!]!, target: twins[at.get(target)!]! }));
    const ours = createSimulation(nodes, links);
    const reference = forceSimulation<SimNode, { source: SimNode; target: SimNode }>(twins)
      .stop()
      .alphaDecay(ALPHA_DECAY)
      .velocityDecay(0.45)
      .force('link', forceLink<SimNode, { source: SimNode; target: SimNode }>(twinLinks).distance((link) => link.source.R + link.target.R + gapFor(link.target.depth)).strength(0.7).iterations(2))
      .force('charge', forceManyBody<SimNode>().strength((node) => -(30 + 1.2 * node.R)).theta(0.9).distanceMax(900))
      .force('collide', forceCollide<SimNode>((node) => node.R + 10).strength(0.9).iterations(2))
      .force('x', forceX<SimNode>(0).strength(0.015))
      .force('y', forceY<SimNode>(0).strength(0.015));
    for (let step = 0; step < 200; step++) {
      ours.tick(1);
      reference.tick(1);
    }
    expect(nodes.map(({ x, y, vx, vy }) => [x, y, vx, vy])).toEqual(twins.map(({ x, y, vx, vy }) => [x, y, vx, vy]));
  };

  it('the_forces_move_an_opened_tree_as_d3_force_does', () => {
    const relatives = Array.from({ length: 12 }, (_, top) =>
      Array.from({ length: 5 }, (_, middle) => Array.from({ length: 4 }, (_, leaf) => many(`a${top}/t${middle}/n${leaf}`, 1 + ((top + leaf) % 9)))).flat(2),
    ).flat();
    const built = tree(relatives);
    const folders = [...built.nodes.values()].filter((node) => node.kind === 'dir').map((node) => node.id);
    const { layout, links } = laidOutWith(built, folders.filter((_, index) => index % 7 !== 6));
    const nodes = [...layout.simNodes.values()];
    expect(nodes.length).toBeGreaterThan(200);
    sameAsD3(nodes, links);
  });

  it('the_forces_part_piled_bodies_as_d3_force_does', () => {
    const nodes = bodies(40).map((node, index) => ({ ...node, x: index % 4 === 0 ? 5 : index % 3, y: index % 4 === 0 ? 5 : 0, R: 8 + (index % 5) }));
    nodes[0]!.fx = 0;
    nodes[0]!.fy = 0;
    sameAsD3(nodes, nodes.slice(1).map((node, index) => ({ source: nodes[index % 3]!, target: node })));
  });

  it.each([
    ['a box fits with padding', [{ x: 0, y: 0, R: 50 }], { width: 1200, height: 700 }, { x: 600 - 50 * 1.25 + 50 * 1.25, y: 350, s: 1.25 }],
    ['a wide graph is scaled down', [{ x: -1000, y: 0, R: 0 }, { x: 1000, y: 0, R: 0 }], { width: 1200, height: 700 }, { x: 600, y: (700 - (1200 - 96) / 2000) / 2, s: (1200 - 96) / 2000 }],
    ['a tiny panel gives nothing', [{ x: 0, y: 0, R: 5 }], { width: 1, height: 700 }, null],
  ])('fitting_centres_the_bounds: %s', (_case, nodes, size, expected) => {
    const view = fitView(nodes.map((node) => ({ ...node, id: 'n', depth: 1, hub: 8, seeded: true, vx: 0, vy: 0 })), size);
    if (expected === null) expect(view).toBeNull();
    else {
      expect(view!.s).toBeCloseTo(expected.s, 9);
      expect(view!.x).toBeCloseTo(expected.x, 6);
      expect(view!.y).toBeCloseTo(expected.y, 6);
    }
  });
});
