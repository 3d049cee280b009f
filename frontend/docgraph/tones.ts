// Colour groups: the largest branches of the tree, split until none holds more than half of the
// documents, each given one of four session colours. A later scan keeps the colours a folder
// already had, so the picture does not change colour under the user.

import { ROOT_ID, type DocTree } from './tree';

export const TONE_PALETTE = ['ciano', 'rosa', 'indigo', 'lima'] as const;
export const NEUTRAL_TONE = 'cinza';
const SPLIT_THRESHOLD = 0.5;
const SPLIT_ROUNDS = 64;

export interface ToneGroup {
  id: string;
  tone: string;
  docCount: number;
}

export interface ToneAssignment {
  tones: Record<string, string>;
  groups: ToneGroup[];
  otherDocs: number;
  changed: boolean;
}

const compareText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const related = (a: string, b: string) => a === b || a.startsWith(`${b}/`) || b.startsWith(`${a}/`) || a === ROOT_ID || b === ROOT_ID;

function sameAssignment(a: Record<string, string>, b: Record<string, string>): boolean {
  const list = (tones: Record<string, string>) => JSON.stringify(Object.entries(tones).sort(([x], [y]) => compareText(x, y)));
  return list(a) === list(b);
}

export function assignTones(tree: DocTree | null, previous: Record<string, string>, { regroup = false }: { regroup?: boolean } = {}): ToneAssignment {
  if (!tree || tree.docCount === 0) return { tones: {}, groups: [], otherDocs: 0, changed: Object.keys(previous).length > 0 };
  const node = (id: string) => tree.nodes.get(id)!;
  const byCount = (a: string, b: string) => node(b).docCount - node(a).docCount || compareText(a, b);
  let candidates = [...node(ROOT_ID).dirs];
  for (let round = 0; round < SPLIT_ROUNDS && candidates.length > 0; round++) {
    const largest = [...candidates].sort(byCount)[0]!;
    if (node(largest).docCount <= tree.docCount * SPLIT_THRESHOLD) break;
    let split = largest;
    while (node(split).dirs.length === 1) split = node(split).dirs[0]!;
    if (node(split).dirs.length < 2) break;
    candidates = [...candidates.filter((id) => id !== largest), ...node(split).dirs];
  }
  candidates.sort(byCount);

  const tones: Record<string, string> = {};
  const taken = new Set<string>();
  if (!regroup) {
    for (const [id, tone] of Object.entries(previous)) {
      if (tree.nodes.get(id)?.kind !== 'dir' || !(TONE_PALETTE as readonly string[]).includes(tone) || taken.has(tone)) continue;
      tones[id] = tone;
      taken.add(tone);
    }
  }
  const free = TONE_PALETTE.filter((tone) => !taken.has(tone));
  for (const id of candidates) {
    if (free.length === 0) break;
    if (id in tones || Object.keys(tones).some((toned) => related(id, toned))) continue;
    tones[id] = free.shift()!;
  }
  const groups = Object.entries(tones)
    .map(([id, tone]) => ({ id, tone, docCount: node(id).docCount }))
    .sort((a, b) => TONE_PALETTE.indexOf(a.tone as never) - TONE_PALETTE.indexOf(b.tone as never));
  const otherDocs = tree.docCount - groups.reduce((sum, group) => sum + group.docCount, 0);
  return { tones, groups, otherDocs, changed: !sameAssignment(previous, tones) };
}

// The first folder with a tone on the way up from the node.
export function groupOf(tree: DocTree | null, id: string, tones: Record<string, string>): string | null {
  let node = tree?.nodes.get(id);
  while (node) {
    if (node.id in tones) return node.id;
    node = node.parent === null ? undefined : tree!.nodes.get(node.parent);
  }
  return null;
}
