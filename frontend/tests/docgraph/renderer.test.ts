import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { autoExpand, visibleGraph } from '../../docgraph/expand';
import { createSimulation, GraphLayout, runBounded } from '../../docgraph/layout';
import { DocGraphRenderer, type RendererPage } from '../../docgraph/renderer';
import { readGraphTheme, withAlpha } from '../../docgraph/theme';
import { assignTones } from '../../docgraph/tones';
import { buildDocTree } from '../../docgraph/tree';
import { buildDemoGraph, realDocumentList } from '../../terminais/workspace/demo-docgraph';

// Layouts of hundreds of folders take their time on a loaded machine; nothing here is timed.
vi.setConfig({ testTimeout: 60000 });

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// A 2-D context that records what it is asked to draw; text is 6 px per character.
function recordingContext() {
  const calls: { name: string; args: unknown[] }[] = [];
  const context = new Proxy({} as Record<string, unknown>, {
    get(target, name) {
      if (name in target) return target[name as string];
      if (name === 'measureText') return (text: string) => ({ width: text.length * 6 });
      return (...args: unknown[]) => calls.push({ name: String(name), args });
    },
    set(target, name, value) {
      target[name as string] = value;
      return true;
    },
  });
  const count = (name: string) => calls.filter((call) => call.name === name).length;
  return { context, calls, count };
}

// The large demo project laid out near rest, as the engine shows it first.
function demoScene() {
  const tree = buildDocTree(buildDemoGraph('/demo/monorepo-grande', realDocumentList()), 'monorepo-grande');
  const open = autoExpand(tree, new Map());
  const tones = assignTones(tree, {}).tones;
  const layout = new GraphLayout();
  const input = { tree, open, visible: visibleGraph(tree, open), tones, rootLabel: 'monorepo-grande' };
  const { links } = layout.sync(input);
  layout.sim = createSimulation([...layout.simNodes.values()], links);
  runBounded(layout.sim, 300, 1e9, () => 0);
  return { scene: layout.scene(input, 1), tones };
}

function mounted(ratio = 1) {
  const recorder = recordingContext();
  const resized: { width: number; height: number }[] = [];
  const frames: (() => void)[] = [];
  let observed: (() => void) | null = null;
  const page: RendererPage = {
    requestFrame: (callback) => frames.push(callback),
    cancelFrame: () => {},
    setTimeout: (callback, ms) => setTimeout(callback, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    devicePixelRatio: () => ratio,
    observeResize: (_element, callback) => {
      observed = callback;
      return () => {
        observed = null;
      };
    },
  };
  const canvas = { width: 0, height: 0, style: {} as Record<string, string>, getContext: () => recorder.context };
  const size = { width: 1200.4, height: 699.6 };
  const host = { getBoundingClientRect: () => size };
  const renderer = new DocGraphRenderer(page, (next) => resized.push(next));
  renderer.attach(canvas as unknown as HTMLCanvasElement, host as unknown as HTMLElement);
  return { renderer, canvas, recorder, resized, frames, size, resize: () => observed?.(), observing: () => observed !== null };
}

describe('drawing the graph', () => {
  it('the_canvas_follows_its_host_at_no_more_than_twice_its_size', () => {
    const { canvas, resized, size, resize, renderer, observing } = mounted(3);
    expect([canvas.width, canvas.height, canvas.style.width]).toEqual([2400, 1400, '1200px']);
    expect(resized).toEqual([{ width: 1200, height: 700 }]);
    size.width = 800;
    resize();
    expect(canvas.width).toBe(1600);
    expect(resized.at(-1)).toEqual({ width: 800, height: 700 });
    renderer.detach();
    expect([canvas.width, canvas.height, observing()]).toEqual([0, 0, false]);
  });

  it('at_most_140_labels_are_drawn_a_frame_and_forced_ones_come_on_top', () => {
    const { renderer, recorder } = mounted();
    const { scene } = demoScene();
    // Close in on the root, where hundreds of document names would fit the screen.
    renderer.setView({ x: 600, y: 350, s: 1.2 });
    renderer.setScene(scene);
    expect(recorder.count('strokeText')).toBe(140);
    recorder.calls.length = 0;
    // The selection's name is drawn first, whatever the grid and the budget hold.
    const near = [...scene.docs].sort((a, b) => distance(a) - distance(b))[0]!;
    renderer.setState({ selected: near.id });
    renderer.draw();
    const labels = recorder.calls.filter((call) => call.name === 'strokeText').map((call) => call.args[0]);
    expect(labels.length).toBeLessThanOrEqual(141);
    expect(labels[0]).toBe(near.label);
    function distance(doc: (typeof scene.docs)[number]) {
      const dir = scene.dirs[doc.dir]!.sim;
      return Math.hypot(dir.x + doc.dx, dir.y + doc.dy);
    }
  });

  it('far_out_only_the_root_and_group_roots_carry_labels', () => {
    const { renderer, recorder } = mounted();
    const { scene, tones } = demoScene();
    renderer.setView({ x: 600, y: 350, s: 0.2 });
    renderer.setScene(scene);
    const labels = recorder.calls.filter((call) => call.name === 'strokeText').map((call) => call.args[0]);
    const allowed = new Set(['monorepo-grande', ...Object.keys(tones).map((id) => id.slice(id.lastIndexOf('/') + 1))]);
    expect(labels.every((text) => allowed.has(String(text)))).toBe(true);
    expect(labels).toContain('monorepo-grande');
  });

  it('a_view_away_from_the_graph_draws_nothing_of_it', () => {
    const { renderer, recorder } = mounted();
    renderer.setView({ x: 1e6, y: 1e6, s: 1 });
    renderer.setScene(demoScene().scene);
    expect(recorder.count('arc') + recorder.count('fillRect') + recorder.count('strokeText')).toBe(0);
  });

  it('view_changes_draw_once_per_frame_or_after_the_fallback', async () => {
    const { renderer, recorder, frames } = mounted();
    renderer.setScene(demoScene().scene);
    const drawn = () => recorder.count('clearRect');
    const before = drawn();
    for (let step = 0; step < 5; step++) renderer.setView({ x: step, y: 0, s: 0.5 });
    expect(frames).toHaveLength(1);
    frames[0]!();
    expect(drawn()).toBe(before + 1);
    renderer.setState({ hover: 'docs' });
    await vi.advanceTimersByTimeAsync(120);
    expect(drawn()).toBe(before + 2);
  });

  it('theme_colours_take_an_alpha_and_fall_back_without_a_page', () => {
    expect(withAlpha('#1a4fa0', 0.5)).toBe('rgba(26,79,160,0.5)');
    expect(withAlpha('#fff', 1)).toBe('rgba(255,255,255,1)');
    expect(withAlpha('rgba(1,2,3,.4)', 0.5)).toBe('rgba(1,2,3,.4)');
    const theme = readGraphTheme(null);
    expect(theme).toMatchObject({ dark: false, surface: '#ffffff', neutral: '#6b7280', washAlpha: 0.06, ringAlpha: 0.16 });
    expect(theme.tones.ciano).toBe('#0891b2');
  });
});
