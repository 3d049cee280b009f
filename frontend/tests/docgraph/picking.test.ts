import { describe, expect, it } from 'vitest';
import { documentLabelsOn, inkOver, LABEL_BUDGET, LabelPlacer } from '../../docgraph/labels';
import { emptyScene, type Scene, type SimNode } from '../../docgraph/layout';
import { locate, pick } from '../../docgraph/picking';

const body = (id: string, x: number, y: number, hub: number, R = hub): SimNode => ({ id, depth: 1, hub, R, seeded: true, x, y, vx: 0, vy: 0 });

// Two folders side by side, the second with one document just right of its hub.
function scene(): Scene {
  const built = emptyScene(1);
  built.dirs.push(
    { id: '.', kind: 'root', sim: body('.', 0, 0, 16, 30), tone: null, expanded: true, count: 1, docTotal: 0, partial: false, label: 'p', groupRoot: false },
    { id: 'd', kind: 'dir', sim: body('d', 100, 0, 8, 22), tone: 'ciano', expanded: true, count: 1, docTotal: 1, partial: false, label: 'd', groupRoot: true },
  );
  built.docs.push({ id: 'd/a.md', dir: 1, dx: 14, dy: 0, tone: 'ciano', label: 'a.md' });
  built.index.set('.', { kind: 'dir', at: 0 }).set('d', { kind: 'dir', at: 1 }).set('d/a.md', { kind: 'doc', at: 0 });
  return built;
}

describe('picking', () => {
  const view = { x: 0, y: 0, s: 1 };
  it.each([
    ['inside the root hub', { x: 5, y: 5 }, '.'],
    ['just outside a hub, within tolerance', { x: 100, y: 11 }, 'd'],
    ['beyond the tolerance of a hub', { x: 100, y: 13 }, null],
    ['on a document', { x: 114, y: 1 }, 'd/a.md'],
    ['empty space', { x: 50, y: 80 }, null],
  ])('the_nearest_node_within_tolerance_wins: %s', (_case, point, id) => {
    expect(pick(scene(), view, point)?.id ?? null).toBe(id);
  });

  it('the_tolerance_follows_the_zoom', () => {
    // 10 world units beyond the root's hub: 10 px at scale 1 (tolerance 3 px is too small) but
    // 2 px at scale 0.2 (tolerance 12 − 16 × 0.2 = 8.8 px).
    expect(pick(scene(), { x: 0, y: 0, s: 1 }, { x: 0, y: 26 })).toBeNull();
    expect(pick(scene(), { x: 0, y: 0, s: 0.2 }, { x: 0, y: 26 * 0.2 })?.id).toBe('.');
  });

  it('locating_gives_circles_for_folders_and_glyphs_for_documents', () => {
    expect(locate(scene(), 'd')).toEqual({ x: 100, y: 0, r: 22 });
    expect(locate(scene(), 'd/a.md')).toEqual({ x: 114, y: 0, r: 7 });
    expect(locate(scene(), 'nope')).toBeNull();
  });
});

describe('label placement', () => {
  it('labels_never_overlap_unless_forced', () => {
    const placer = new LabelPlacer(800, 600);
    expect(placer.place({ x: 10, y: 10, w: 60, h: 12 })).toBe(true);
    expect(placer.place({ x: 40, y: 14, w: 60, h: 12 })).toBe(false);
    expect(placer.place({ x: 40, y: 14, w: 60, h: 12 }, { forced: true })).toBe(true);
    expect(placer.place({ x: 10, y: 40, w: 60, h: 12 })).toBe(true);
    expect(placer.count).toBe(3);
  });

  it('the_budget_stops_all_but_forced_labels', () => {
    const placer = new LabelPlacer(100000, 600);
    for (let index = 0; index < LABEL_BUDGET; index++) expect(placer.place({ x: index * 100, y: 0, w: 50, h: 12 })).toBe(true);
    expect(placer.place({ x: 0, y: 300, w: 50, h: 12 })).toBe(false);
    expect(placer.place({ x: 0, y: 300, w: 50, h: 12 }, { forced: true })).toBe(true);
  });

  it.each([
    ['left of the canvas', { x: -80, y: 10, w: 60, h: 12 }],
    ['far below it', { x: 10, y: 620, w: 60, h: 12 }],
    ['over the card', { x: 700, y: 20, w: 60, h: 12 }],
    ['over a reserved disc', { x: 300, y: 300, w: 60, h: 12 }],
  ])('labels_are_skipped: %s', (_case, rect) => {
    const placer = new LabelPlacer(800, 600, [{ x: 680, y: 0, w: 120, h: 200 }]);
    placer.reserve({ x: 290, y: 290, w: 40, h: 40 });
    expect(placer.place(rect)).toBe(false);
  });

  it.each([
    [false, 1.1, false],
    [false, 1.15, true],
    [true, 1.1, true],
    [true, 1.04, false],
  ])('document_labels_switch_with_hysteresis: on %s at %d', (wasOn, scale, on) => {
    expect(documentLabelsOn(wasOn, scale)).toBe(on);
  });

  it.each([
    ['#facc15', '#1d1d1f'],
    ['#22d3ee', '#1d1d1f'],
    ['#1a4fa0', '#ffffff'],
    ['#fff', '#1d1d1f'],
    ['#000', '#ffffff'],
  ])('count_text_contrasts_with_its_tone: %s', (tone, ink) => {
    expect(inkOver(tone)).toBe(ink);
  });
});
