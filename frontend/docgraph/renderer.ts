// Drawing the scene on a 2-D canvas: washes, links, spokes, documents, hubs, rings and labels, in
// that order, skipping everything outside the screen. A scene change draws at once; view, state
// and theme changes ask for one draw per animation frame, with a timer as fallback for pages
// whose frames do not run.

import { track } from './diagnostics';
import { badgeText } from './format';
import { documentLabelsOn, inkOver, LabelPlacer, type Rect } from './labels';
import { emptyScene, type Scene, type SceneDir, type View } from './layout';
import { DOC_EXTENT, locate, pick } from './picking';
import { readGraphTheme, withAlpha, type GraphTheme } from './theme';

const CULL_MARGIN = 40;
const DRAW_FALLBACK_MS = 120;
const MAX_RATIO = 2;
const WIDTH_CACHE_LIMIT = 4000;

export interface RendererState {
  hover: string | null;
  selected: string | null;
  matches: ReadonlySet<string> | null;
  keyboard: boolean;
  path: ReadonlySet<string> | null;
}

export interface RendererPage {
  requestFrame(callback: () => void): unknown;
  cancelFrame(handle: unknown): void;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  devicePixelRatio(): number;
  observeResize(element: Element, callback: () => void): () => void;
}

export const browserPage = (): RendererPage => ({
  requestFrame: (callback) => requestAnimationFrame(() => callback()),
  cancelFrame: (handle) => cancelAnimationFrame(handle as number),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  devicePixelRatio: () => globalThis.devicePixelRatio || 1,
  observeResize: (element, callback) => {
    const observer = new ResizeObserver(() => callback());
    observer.observe(element);
    track.on('observer');
    return () => {
      observer.disconnect();
      track.off('observer');
    };
  },
});

type Context = CanvasRenderingContext2D;

export class DocGraphRenderer {
  private canvas: HTMLCanvasElement | null = null;
  private host: HTMLElement | null = null;
  private context: Context | null = null;
  private unobserve: (() => void) | null = null;
  private scene: Scene = emptyScene();
  private view: View = { x: 0, y: 0, s: 0.28 };
  private state: RendererState = { hover: null, selected: null, matches: null, keyboard: false, path: null };
  private theme: GraphTheme;
  private occluded: Rect[] = [];
  private width = 1;
  private height = 1;
  private ratio = 1;
  private frame: unknown = null;
  private fallback: unknown = null;
  private docLabels = false;
  private readonly widths = new Map<string, number>();
  // Colours with an alpha, made once per theme: drawing a frame asks for thousands.
  private readonly tints = new Map<string, Map<number, string>>();
  private ranked: { scene: Scene; dirs: SceneDir[] } | null = null;

  constructor(
    private readonly page: RendererPage = browserPage(),
    private readonly onResize: (size: { width: number; height: number }) => void = () => {},
  ) {
    this.theme = readGraphTheme();
  }

  attach(canvas: HTMLCanvasElement, host: HTMLElement): void {
    this.detach();
    this.canvas = canvas;
    this.host = host;
    this.context = canvas.getContext('2d');
    this.unobserve = this.page.observeResize(host, () => this.measure());
    this.measure();
  }

  detach(): void {
    this.unobserve?.();
    this.unobserve = null;
    this.cancelDraw();
    if (this.canvas) {
      this.canvas.width = 0;
      this.canvas.height = 0;
    }
    this.canvas = null;
    this.host = null;
    this.context = null;
  }

  size(): { width: number; height: number } {
    return { width: this.width, height: this.height };
  }

  setScene(scene: Scene): void {
    this.scene = scene;
    this.draw();
  }

  setView(view: View): void {
    this.view = { ...view };
    this.requestDraw();
  }

  setState(state: Partial<RendererState>): void {
    this.state = { ...this.state, ...state };
    this.requestDraw();
  }

  setTheme(theme: GraphTheme): void {
    this.theme = theme;
    this.tints.clear();
    this.requestDraw();
  }

  setOccluded(rects: readonly Rect[]): void {
    this.occluded = rects.filter((rect) => rect.w > 0 && rect.h > 0);
  }

  pick(point: { x: number; y: number }) {
    return pick(this.scene, this.view, point);
  }

  locate(id: string) {
    return locate(this.scene, id);
  }

  private measure(): void {
    const { canvas, host } = this;
    if (!canvas || !host) return;
    const rect = host.getBoundingClientRect();
    const width = Math.max(1, Math.round(rect.width));
    const height = Math.max(1, Math.round(rect.height));
    const ratio = Math.min(MAX_RATIO, Math.max(1, this.page.devicePixelRatio()));
    const changed = width !== this.width || height !== this.height;
    this.width = width;
    this.height = height;
    this.ratio = ratio;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
    this.draw();
    if (changed) this.onResize({ width, height });
  }

  requestDraw(): void {
    if (this.frame !== null || !this.context) return;
    track.count('rafRequested');
    this.frame = this.page.requestFrame(() => this.draw());
    this.fallback = this.page.setTimeout(() => this.draw(), DRAW_FALLBACK_MS);
  }

  private cancelDraw(): void {
    if (this.frame !== null) this.page.cancelFrame(this.frame);
    if (this.fallback !== null) this.page.clearTimeout(this.fallback);
    this.frame = null;
    this.fallback = null;
  }

  private textWidth(context: Context, font: string, text: string): number {
    const key = `${font}\n${text}`;
    let width = this.widths.get(key);
    if (width === undefined) {
      if (this.widths.size >= WIDTH_CACHE_LIMIT) this.widths.clear();
      context.font = font;
      width = context.measureText(text).width;
      this.widths.set(key, width);
    }
    return width;
  }

  draw(): void {
    this.cancelDraw();
    const context = this.context;
    if (!context) return;
    const startedAt = performance.now();
    const { width, height, ratio, view, scene } = this;
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, width, height);
    if (scene.dirs.length > 0) {
      context.setTransform(ratio * view.s, 0, 0, ratio * view.s, ratio * view.x, ratio * view.y);
      this.drawWorld(context);
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      const labels = this.drawLabels(context);
      track.sample('labels', labels);
      track.mark('graphDrawn');
    }
    track.count('draws');
    track.sample('drawMs', performance.now() - startedAt);
  }

  // The visible world rectangle, with the margin.
  private bounds() {
    const { view, width, height } = this;
    return {
      left: (-CULL_MARGIN - view.x) / view.s,
      top: (-CULL_MARGIN - view.y) / view.s,
      right: (width + CULL_MARGIN - view.x) / view.s,
      bottom: (height + CULL_MARGIN - view.y) / view.s,
    };
  }

  private tint(color: string, alpha: number): string {
    let alphas = this.tints.get(color);
    if (!alphas) this.tints.set(color, (alphas = new Map()));
    let tinted = alphas.get(alpha);
    if (tinted === undefined) alphas.set(alpha, (tinted = withAlpha(color, alpha)));
    return tinted;
  }

  private toneColor(tone: string | null): string {
    return (tone && this.theme.tones[tone]) || this.theme.neutral;
  }

  private matching(id: string): boolean {
    return this.state.matches === null || this.state.matches.has(id);
  }

  private drawWorld(context: Context): void {
    const { scene, theme, view, state } = this;
    const box = this.bounds();
    const px = 1 / view.s;
    const searching = state.matches !== null;
    const onScreen = (x: number, y: number, r: number) => x + r >= box.left && x - r <= box.right && y + r >= box.top && y - r <= box.bottom;
    const circle = (x: number, y: number, r: number) => {
      context.beginPath();
      context.arc(x, y, Math.max(0, r), 0, 2 * Math.PI);
    };

    for (const dir of scene.dirs) {
      const { x, y, R, hub } = dir.sim;
      if (R <= hub + 1 || !onScreen(x, y, R)) continue;
      context.fillStyle = this.tint(this.toneColor(dir.tone), theme.washAlpha * (searching && !this.matching(dir.id) ? 0.5 : 1));
      circle(x, y, R);
      context.fill();
    }

    const pathInk = theme.dark ? '#f5f5f7' : '#1d1d1f';
    for (const link of scene.links) {
      const source = scene.dirs[link.source]!.sim;
      const target = scene.dirs[link.target]!;
      const child = target.sim;
      const midX = (source.x + child.x) / 2;
      const midY = (source.y + child.y) / 2;
      const half = Math.hypot(child.x - source.x, child.y - source.y) / 2;
      if (!onScreen(source.x, source.y, source.R) && !onScreen(child.x, child.y, child.R) && !onScreen(midX, midY, half)) continue;
      const onPath = state.path?.has(target.id) ?? false;
      context.strokeStyle = onPath ? this.tint(pathInk, 0.55) : this.tint(this.toneColor(link.tone), searching ? 0.18 : 0.38);
      context.lineWidth = (onPath || link.depth <= 1 ? 1.5 : 1) * px;
      context.beginPath();
      context.moveTo(source.x, source.y);
      context.lineTo(child.x, child.y);
      context.stroke();
    }

    if (view.s >= 0.9) {
      context.lineWidth = 0.75 * px;
      for (const doc of scene.docs) {
        const dir = scene.dirs[doc.dir]!;
        if (dir.docTotal > 60 || !onScreen(dir.sim.x, dir.sim.y, dir.sim.R)) continue;
        context.strokeStyle = this.tint(this.toneColor(doc.tone), 0.16);
        context.beginPath();
        context.moveTo(dir.sim.x, dir.sim.y);
        context.lineTo(dir.sim.x + doc.dx, dir.sim.y + doc.dy);
        context.stroke();
      }
    }

    const side = Math.max(DOC_EXTENT, 1.5 * px);
    const shapes = DOC_EXTENT * view.s >= 5;
    let fill = '';
    for (const doc of scene.docs) {
      const dir = scene.dirs[doc.dir]!.sim;
      const x = dir.x + doc.dx;
      const y = dir.y + doc.dy;
      if (!onScreen(x, y, side)) continue;
      const color = this.tint(this.toneColor(doc.tone), searching && !this.matching(doc.id) ? 0.28 : 1);
      if (color !== fill) context.fillStyle = fill = color;
      const left = x - side / 2;
      const top = y - side / 2;
      if (!shapes) context.fillRect(left, top, side, side);
      else if (view.s >= 1.7) this.pageGlyph(context, left, top, side);
      else {
        context.beginPath();
        context.roundRect(left, top, side, side, 1.5);
        context.fill();
      }
    }

    for (const dir of scene.dirs) {
      const { x, y, hub } = dir.sim;
      if (!onScreen(x, y, hub + 6 * px)) continue;
      const dim = searching && !this.matching(dir.id);
      context.fillStyle = theme.surface;
      circle(x, y, hub + 2 * px);
      context.fill();
      const tone = this.toneColor(dir.tone);
      if (dir.kind === 'root') {
        // A token that is not a hex colour cannot take an alpha; the theme's own ink stands in.
        context.fillStyle = this.tint(theme.ink.startsWith('#') ? theme.ink : pathInk, dim ? 0.28 : 1);
        circle(x, y, hub);
        context.fill();
        context.strokeStyle = theme.ink3;
        context.lineWidth = 1.5 * px;
        circle(x, y, hub + 5 * px);
        context.stroke();
      } else if (dir.expanded) {
        context.fillStyle = this.tint(tone, theme.ringAlpha);
        circle(x, y, hub);
        context.fill();
        context.strokeStyle = tone;
        context.lineWidth = 1.5 * px;
        circle(x, y, hub);
        context.stroke();
      } else {
        context.fillStyle = tone;
        circle(x, y, hub);
        context.fill();
      }
      if (dir.partial) {
        context.fillStyle = theme.warn;
        circle(x + 0.72 * hub, y - 0.72 * hub, Math.max(3.5, 3.5 * px));
        context.fill();
      }
    }

    const ring = (id: string | null, offset: number, width: number, color: string) => {
      const node = id === null ? null : this.scene.index.get(id);
      if (!node || id === null) return;
      const radius = node.kind === 'dir' ? scene.dirs[node.at]!.sim.hub : 0.75 * DOC_EXTENT;
      const place = locate(scene, id)!;
      context.strokeStyle = color;
      context.lineWidth = width * px;
      circle(place.x, place.y, radius + offset * px);
      context.stroke();
    };
    if (state.hover !== state.selected) ring(state.hover, 3, 1.5, theme.ink2);
    if (state.keyboard) ring(state.selected, 5, 6, theme.accentRing);
    ring(state.selected, 3, 2, theme.accent);
  }

  // A page with a folded corner.
  private pageGlyph(context: Context, left: number, top: number, side: number): void {
    const fold = 0.34 * side;
    context.beginPath();
    context.moveTo(left + 1.2, top);
    context.lineTo(left + side - fold, top);
    context.lineTo(left + side, top + fold);
    context.lineTo(left + side, top + side - 1.2);
    context.quadraticCurveTo(left + side, top + side, left + side - 1.2, top + side);
    context.lineTo(left + 1.2, top + side);
    context.quadraticCurveTo(left, top + side, left, top + side - 1.2);
    context.lineTo(left, top + 1.2);
    context.quadraticCurveTo(left, top, left + 1.2, top);
    context.closePath();
    context.fill();
  }

  private drawLabels(context: Context): number {
    const { scene, view, theme, state } = this;
    const placer = new LabelPlacer(this.width, this.height, this.occluded);
    const screen = (x: number, y: number) => ({ x: x * view.s + view.x, y: y * view.s + view.y });
    const searching = state.matches !== null;
    this.docLabels = documentLabelsOn(this.docLabels, view.s);
    context.lineJoin = 'round';
    context.lineWidth = 3;
    context.strokeStyle = theme.surface;

    for (const dir of scene.dirs) {
      const hubPx = dir.sim.hub * view.s;
      if (dir.kind !== 'root' && hubPx + 1 < 10) continue;
      const centre = screen(dir.sim.x, dir.sim.y);
      placer.reserve({ x: centre.x - hubPx, y: centre.y - hubPx, w: 2 * hubPx, h: 2 * hubPx });
    }

    context.textAlign = 'center';
    context.textBaseline = 'middle';
    for (const dir of scene.dirs) {
      const hubPx = dir.sim.hub * view.s;
      if (dir.kind === 'root' || dir.expanded || hubPx < 9) continue;
      const centre = screen(dir.sim.x, dir.sim.y);
      if (centre.x < -hubPx || centre.x > this.width + hubPx || centre.y < -hubPx || centre.y > this.height + hubPx) continue;
      context.font = `600 ${Math.min(11, Math.max(8.5, 0.72 * hubPx))}px ${theme.font}`;
      context.globalAlpha = searching && !this.matching(dir.id) ? 0.4 : 1;
      context.fillStyle = inkOver(this.toneColor(dir.tone));
      context.fillText(badgeText(dir.count), centre.x, centre.y);
    }
    context.globalAlpha = 1;

    const done = new Set<string>();
    const label = (id: string, forced: boolean) => {
      if (done.has(id)) return;
      const entry = scene.index.get(id);
      if (!entry) return;
      const drawn = entry.kind === 'dir' ? this.folderLabel(context, placer, scene.dirs[entry.at]!, forced) : this.docLabel(context, placer, entry.at, forced);
      if (drawn) done.add(id);
    };
    for (const id of [state.selected, state.hover]) if (id !== null) label(id, true);
    if (state.matches && state.matches.size <= 60) for (const id of state.matches) label(id, false);
    for (const dir of this.rankedFolders()) {
      if (dir.kind === 'root' || dir.groupRoot || (view.s >= 0.22 && (dir.count >= 12 || view.s >= 0.55))) label(dir.id, false);
    }
    if (this.docLabels) for (const doc of scene.docs) {
      if (placer.spent) break;
      label(doc.id, false);
    }
    return placer.count;
  }

  // The folders in the order their labels are tried: the root, group roots, then by size. Sorted
  // once per scene rather than in every frame.
  private rankedFolders(): readonly SceneDir[] {
    if (this.ranked?.scene !== this.scene) {
      this.ranked = { scene: this.scene, dirs: [...this.scene.dirs].sort((a, b) => rank(a) - rank(b) || b.count - a.count) };
    }
    return this.ranked.dirs;
  }

  private folderLabel(context: Context, placer: LabelPlacer, dir: SceneDir, forced: boolean): boolean {
    const { view, theme, state } = this;
    const root = dir.kind === 'root';
    const font = root ? `600 13px ${theme.font}` : `500 12px ${theme.font}`;
    const size = root ? 13 : 12;
    const textWidth = this.textWidth(context, font, dir.label);
    const x = dir.sim.x * view.s + view.x;
    const y = dir.sim.y * view.s + view.y + dir.sim.hub * view.s + (root ? 13 : 11);
    if (!placer.place({ x: x - textWidth / 2, y, w: textWidth, h: size }, { forced })) return false;
    context.font = font;
    context.textAlign = 'center';
    context.textBaseline = 'top';
    context.fillStyle = state.matches === null || this.matching(dir.id) ? theme.ink : theme.ink3;
    context.strokeText(dir.label, x, y);
    context.fillText(dir.label, x, y);
    return true;
  }

  private docLabel(context: Context, placer: LabelPlacer, at: number, forced: boolean): boolean {
    const { view, theme, state, scene } = this;
    const doc = scene.docs[at]!;
    const dir = scene.dirs[doc.dir]!.sim;
    const font = `400 11px ${theme.font}`;
    const textWidth = this.textWidth(context, font, doc.label);
    const gap = Math.max(6, 3.5 * view.s + 4);
    const left = doc.dx < 0;
    const cx = (dir.x + doc.dx) * view.s + view.x;
    const y = (dir.y + doc.dy) * view.s + view.y;
    const x = left ? cx - gap : cx + gap;
    if (!placer.place({ x: left ? x - textWidth : x, y: y - 5.5, w: textWidth, h: 11 }, { forced })) return false;
    context.font = font;
    context.textAlign = left ? 'right' : 'left';
    context.textBaseline = 'middle';
    context.fillStyle = state.matches === null || this.matching(doc.id) ? theme.ink2 : theme.ink3;
    context.strokeText(doc.label, x, y);
    context.fillText(doc.label, x, y);
    return true;
  }
}

const rank = (dir: SceneDir) => (dir.kind === 'root' ? 0 : dir.groupRoot ? 1 : 2);
