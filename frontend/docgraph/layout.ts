// Positions of the visible graph. Folders are bodies of a force simulation stepped by the engine
// (never on a timer of its own); documents sit on a sunflower around their folder's hub, each on
// a slot it keeps while the root stays the same, so documents never move on their folder when
// siblings come and go. A folder that leaves the graph leaves its offset from its parent behind,
// and comes back to the same place.

import { forceLink, forceSimulation, forceX, forceY, type Simulation, type SimulationLinkDatum, type SimulationNodeDatum } from 'd3-force';
import { collideForce, manyBodyForce } from './forces';
import { ROOT_ID, type DocTree } from './tree';
import type { VisibleGraph } from './expand';

export const SLOT_SPACING = 9;
export const GOLDEN_ANGLE = 2.399963229728653;
export const ALPHA_MIN = 0.001;
// Alpha falls from 1 to the minimum in 180 steps.
export const ALPHA_DECAY = 1 - Math.pow(ALPHA_MIN, 1 / 180);
export const VELOCITY_DECAY = 0.45;
export const PRERUN_STEPS = 300;
export const PRERUN_MAX_NODES = 400;

export interface SimNode extends SimulationNodeDatum {
  id: string;
  depth: number;
  hub: number;
  R: number;
  seeded: boolean;
  x: number;
  y: number;
  vx: number;
  vy: number;
  fx?: number | null;
  fy?: number | null;
}

export interface SimLink extends SimulationLinkDatum<SimNode> {
  source: SimNode;
  target: SimNode;
}

export type DocSimulation = Simulation<SimNode, SimLink>;

// 32-bit FNV-1a over UTF-16 code units.
export function fnv1a32(text: string): number {
  let hash = 2166136261;
  for (let index = 0; index < text.length; index++) {
    hash ^= text.charCodeAt(index);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

export function hubRadius(kind: 'root' | 'dir', docCount: number): number {
  if (kind === 'root') return 16;
  return Math.min(24, Math.max(8, 6 + 1.9 * Math.log2(1 + docCount)));
}

const offsetIndex = (hub: number) => ((hub + 6) / SLOT_SPACING) ** 2;

export function circleRadius(hub: number, slotsInUse: number): number {
  return slotsInUse > 0 ? SLOT_SPACING * Math.sqrt(slotsInUse + offsetIndex(hub)) + 5 : hub;
}

export function phaseOf(id: string): number {
  return (fnv1a32(id) / 2 ** 32) * 2 * Math.PI;
}

export function slotOffset(id: string, hub: number, slot: number): { dx: number; dy: number } {
  const radius = SLOT_SPACING * Math.sqrt(slot + offsetIndex(hub));
  const angle = slot * GOLDEN_ANGLE + phaseOf(id);
  return { dx: radius * Math.cos(angle), dy: radius * Math.sin(angle) };
}

// Each document keeps its slot unless this pass already gave it away; the others take the
// smallest free numbers in document order.
export function assignSlots(previous: ReadonlyMap<string, number> | undefined, docs: readonly string[]): Map<string, number> {
  const slots = new Map<string, number>();
  const taken = new Set<number>();
  for (const id of docs) {
    const slot = previous?.get(id);
    if (slot === undefined || taken.has(slot)) continue;
    slots.set(id, slot);
    taken.add(slot);
  }
  let next = 0;
  for (const id of docs) {
    if (slots.has(id)) continue;
    while (taken.has(next)) next++;
    slots.set(id, next);
    taken.add(next);
  }
  return slots;
}

export const gapFor = (depth: number) => (depth <= 1 ? 56 : 40);

export function createSimulation(nodes: SimNode[], links: SimLink[]): DocSimulation {
  return forceSimulation<SimNode, SimLink>(nodes)
    .stop()
    .alpha(1)
    .alphaMin(ALPHA_MIN)
    .alphaDecay(ALPHA_DECAY)
    .velocityDecay(VELOCITY_DECAY)
    .force(
      'link',
      forceLink<SimNode, SimLink>(links)
        .distance((link) => link.source.R + link.target.R + gapFor(link.target.depth))
        .strength(0.7)
        .iterations(2),
    )
    .force('charge', manyBodyForce<SimNode>((node) => -(30 + 1.2 * node.R), { theta: 0.9, distanceMax: 900 }))
    .force('collide', collideForce<SimNode>((node) => node.R + 10, { strength: 0.9, iterations: 2 }))
    .force('x', forceX<SimNode>(0).strength(0.015))
    .force('y', forceY<SimNode>(0).strength(0.015));
}

// New bodies and links, with the radius-dependent forces read again.
export function replaceBodies(simulation: DocSimulation, nodes: SimNode[], links: SimLink[]): void {
  simulation.nodes(nodes);
  simulation.force<ReturnType<typeof forceLink<SimNode, SimLink>>>('link')?.links(links);
}

// A simulation's bodies and links as plain numbers (links as indexes into the bodies), so that the
// same simulation can be stepped elsewhere.
export interface BodiesCopy {
  alpha: number;
  nodes: { x: number; y: number; vx: number; vy: number; fx: number | null; fy: number | null; R: number; depth: number }[];
  links: [number, number][];
}

export function copyBodies(simulation: DocSimulation): BodiesCopy {
  const nodes = simulation.nodes();
  const at = new Map(nodes.map((node, index) => [node, index]));
  const links = simulation.force<ReturnType<typeof forceLink<SimNode, SimLink>>>('link')?.links() ?? [];
  return {
    alpha: simulation.alpha(),
    nodes: nodes.map(({ x, y, vx, vy, fx, fy, R, depth }) => ({ x, y, vx, vy, fx: fx ?? null, fy: fy ?? null, R, depth })),
    links: links.map((link) => [at.get(link.source)!, at.get(link.target)!]),
  };
}

export const settled = (simulation: DocSimulation | null) => !simulation || simulation.alpha() < ALPHA_MIN;

// Steps while below the limit and not cooled down, looking at the clock every 8 steps.
export function runBounded(simulation: DocSimulation, steps: number, budgetMs: number, clock: () => number): number {
  const until = clock() + budgetMs;
  let done = 0;
  while (done < steps && simulation.alpha() >= ALPHA_MIN) {
    simulation.tick(1);
    done++;
    if (done % 8 === 0 && clock() >= until) break;
  }
  return done;
}

export interface View {
  x: number;
  y: number;
  s: number;
}

export function fitView(nodes: readonly SimNode[], size: { width: number; height: number }): View | null {
  if (size.width < 2 || size.height < 2 || nodes.length === 0) return null;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const node of nodes) {
    if (!Number.isFinite(node.x) || !Number.isFinite(node.y)) continue;
    minX = Math.min(minX, node.x - node.R);
    minY = Math.min(minY, node.y - node.R);
    maxX = Math.max(maxX, node.x + node.R);
    maxY = Math.max(maxY, node.y + node.R);
  }
  let box = { x: -100, y: -100, w: 200, h: 200 };
  if (Number.isFinite(minX)) box = { x: minX, y: minY, w: Math.max(1, maxX - minX), h: Math.max(1, maxY - minY) };
  const pad = Math.min(48, 0.1 * Math.min(size.width, size.height));
  const s = Math.min(1.25, Math.max(0.03, Math.min((size.width - 2 * pad) / box.w, (size.height - 2 * pad) / box.h)));
  return { x: (size.width - box.w * s) / 2 - box.x * s, y: (size.height - box.h * s) / 2 - box.y * s, s };
}

export interface SceneDir {
  id: string;
  kind: 'root' | 'dir';
  sim: SimNode;
  tone: string | null;
  expanded: boolean;
  count: number;
  docTotal: number;
  partial: boolean;
  label: string;
  groupRoot: boolean;
}

export interface SceneDoc {
  id: string;
  dir: number;
  dx: number;
  dy: number;
  tone: string | null;
  label: string;
}

export interface SceneLink {
  source: number;
  target: number;
  tone: string | null;
  depth: number;
}

export interface Scene {
  dirs: SceneDir[];
  docs: SceneDoc[];
  links: SceneLink[];
  index: Map<string, { kind: 'dir' | 'doc'; at: number }>;
  order: string[];
  revision: number;
}

export const emptyScene = (revision = 0): Scene => ({ dirs: [], docs: [], links: [], index: new Map(), order: [], revision });

export interface LayoutInput {
  tree: DocTree;
  open: ReadonlySet<string>;
  visible: VisibleGraph;
  tones: Record<string, string>;
  rootLabel: string;
}

// The layout state of one root: bodies, parked offsets, slots and the simulation.
export class GraphLayout {
  simNodes = new Map<string, SimNode>();
  parked = new Map<string, { dx: number; dy: number }>();
  slots = new Map<string, Map<string, number>>();
  sim: DocSimulation | null = null;

  // Brings the bodies in line with the visible graph; answers whether a radius moved enough (or
  // a body appeared) to warm the simulation up.
  sync(input: LayoutInput): { radiusChanged: boolean; links: SimLink[] } {
    const { tree, open, visible } = input;
    const visibleDirs = new Set(visible.dirs);
    const leaving = [...this.simNodes.keys()].filter((id) => !visibleDirs.has(id));
    for (const id of leaving) {
      const node = this.simNodes.get(id)!;
      const parentId = id.includes('/') ? id.slice(0, id.lastIndexOf('/')) : ROOT_ID;
      const parent = this.simNodes.get(parentId);
      if (parent && Number.isFinite(node.x - parent.x) && Number.isFinite(node.y - parent.y)) {
        this.parked.set(id, { dx: node.x - parent.x, dy: node.y - parent.y });
      }
    }
    for (const id of leaving) this.simNodes.delete(id);

    let radiusChanged = false;
    const ordered = new Map<string, SimNode>();
    for (const id of visible.dirs) {
      const treeNode = tree.nodes.get(id)!;
      const kind = treeNode.kind === 'root' ? 'root' : 'dir';
      const hub = hubRadius(kind, treeNode.docCount);
      let R = hub;
      if (open.has(id) && treeNode.docs.length > 0) {
        const slots = assignSlots(this.slots.get(id), treeNode.docs);
        this.slots.set(id, slots);
        R = circleRadius(hub, Math.max(...slots.values()) + 1);
      }
      let node = this.simNodes.get(id);
      if (node) {
        if (Math.abs(node.R - R) > 6) radiusChanged = true;
        node.hub = hub;
        node.R = R;
        node.depth = treeNode.depth;
      } else {
        radiusChanged = true;
        node = { id, depth: treeNode.depth, hub, R, seeded: false, x: NaN, y: NaN, vx: 0, vy: 0, fx: null, fy: null };
        const parent = treeNode.parent === null ? undefined : ordered.get(treeNode.parent);
        const offset = this.parked.get(id);
        if (parent?.seeded && offset) {
          node.x = parent.x + offset.dx;
          node.y = parent.y + offset.dy;
          node.seeded = true;
        }
      }
      if (id === ROOT_ID) {
        node.x = node.fx = 0;
        node.y = node.fy = 0;
        node.seeded = true;
      }
      ordered.set(id, node);
    }
    this.simNodes = ordered;
    this.seed(tree, visible);
    const links = visible.links.map(({ source, target }) => ({ source: ordered.get(source)!, target: ordered.get(target)! }));
    return { radiusChanged, links };
  }

  private seed(tree: DocTree, visible: VisibleGraph): void {
    const children = new Map<string, string[]>();
    for (const { source, target } of visible.links) {
      const list = children.get(source) ?? [];
      list.push(target);
      children.set(source, list);
    }
    const visit = (parentId: string, centre: number, spread: number) => {
      const parent = this.simNodes.get(parentId)!;
      const kids = children.get(parentId) ?? [];
      const weight = (id: string) => Math.sqrt(tree.nodes.get(id)!.docCount) + 1;
      const total = kids.reduce((sum, id) => sum + weight(id), 0);
      let start = centre - spread / 2;
      for (const id of kids) {
        const share = (spread * weight(id)) / total;
        const child = this.simNodes.get(id)!;
        if (!child.seeded) {
          const jitter = ((fnv1a32(id) % 1000) / 1000 - 0.5) * Math.min(share, 0.35);
          const angle = start + share / 2 + jitter;
          const distance = parent.R + child.R + gapFor(child.depth);
          child.x = parent.x + distance * Math.cos(angle);
          child.y = parent.y + distance * Math.sin(angle);
          child.vx = 0;
          child.vy = 0;
          child.seeded = true;
        }
        const direction = Math.atan2(child.y - parent.y, child.x - parent.x);
        visit(id, direction, Math.min(1.15 * Math.PI, Math.max(0.55 * Math.PI, 2.4 * share)));
        start += share;
      }
    };
    if (this.simNodes.has(ROOT_ID)) visit(ROOT_ID, 0, 2 * Math.PI);
  }

  scene(input: LayoutInput, revision: number): Scene {
    const { tree, open, visible, tones, rootLabel } = input;
    const toneOf = (id: string): string | null => {
      for (let node = tree.nodes.get(id); node; node = node.parent === null ? undefined : tree.nodes.get(node.parent)) {
        if (node.id in tones) return tones[node.id]!;
      }
      return null;
    };
    const index = new Map<string, { kind: 'dir' | 'doc'; at: number }>();
    const dirs: SceneDir[] = visible.dirs.map((id, at) => {
      const node = tree.nodes.get(id)!;
      index.set(id, { kind: 'dir', at });
      return {
        id,
        kind: node.kind === 'root' ? 'root' : 'dir',
        sim: this.simNodes.get(id)!,
        tone: toneOf(id),
        expanded: open.has(id),
        count: node.docCount,
        docTotal: node.docs.length,
        partial: node.partial,
        label: node.kind === 'root' ? rootLabel : node.name,
        groupRoot: id in tones,
      };
    });
    const docs: SceneDoc[] = [];
    for (const [at, dir] of dirs.entries()) {
      if (!dir.expanded) continue;
      const slots = this.slots.get(dir.id);
      for (const id of tree.nodes.get(dir.id)!.docs) {
        const { dx, dy } = slotOffset(dir.id, dir.sim.hub, slots?.get(id) ?? 0);
        docs.push({ id, dir: at, dx, dy, tone: dir.tone, label: tree.nodes.get(id)!.name });
      }
    }
    docs.sort((a, b) => ((a.tone ?? '') < (b.tone ?? '') ? -1 : (a.tone ?? '') > (b.tone ?? '') ? 1 : 0));
    docs.forEach((doc, at) => index.set(doc.id, { kind: 'doc', at }));
    const links = visible.links.map(({ source, target }) => ({
      source: index.get(source)!.at,
      target: index.get(target)!.at,
      tone: dirs[index.get(target)!.at]!.tone,
      depth: tree.nodes.get(target)!.depth,
    }));
    return { dirs, docs, links, index, order: visible.order, revision };
  }

  // Keys of a renamed folder (and of everything below it) or of a renamed document, rewritten in
  // bodies, parked offsets and slot maps.
  rename(from: string, to: string, kind: 'dir' | 'doc'): void {
    if (kind === 'doc') {
      const folder = this.slots.get(from.includes('/') ? from.slice(0, from.lastIndexOf('/')) : ROOT_ID);
      const slot = folder?.get(from);
      if (folder && slot !== undefined) {
        folder.delete(from);
        folder.set(to, slot);
      }
      return;
    }
    const move = (id: string) => (id === from ? to : id.startsWith(`${from}/`) ? to + id.slice(from.length) : id);
    this.simNodes = new Map([...this.simNodes].map(([id, node]) => {
      node.id = move(id);
      return [node.id, node];
    }));
    this.parked = new Map([...this.parked].map(([id, offset]) => [move(id), offset]));
    this.slots = new Map([...this.slots].map(([id, slots]) => [move(id), new Map([...slots].map(([doc, slot]) => [move(doc), slot]))]));
  }
}
