// The graph's camera: screen = world × s + (x, y). Moves are immediate or flights with a cubic
// in-out easing; a pan keeps gliding after release, slowing by 8 % a frame. Under reduced motion
// every flight lands at once and a pan stops dead.

import type { View } from './layout';

export const MIN_SCALE = 0.03;
export const MAX_SCALE = 3.2;
const GLIDE_FRICTION = 0.92;
const GLIDE_STOP_PX = 0.4;
const PAN_MOVED_PX = 3;
const FALLBACK_SIZE = { width: 1200, height: 700 };

export interface CameraPage {
  requestFrame(callback: () => void): unknown;
  cancelFrame(handle: unknown): void;
  clock(): number;
  instant(): boolean;
}

export const easeInOutCubic = (t: number) => (t < 0.5 ? 4 * t * t * t : 1 - (-2 * t + 2) ** 3 / 2);

const clampScale = (s: number) => Math.min(MAX_SCALE, Math.max(MIN_SCALE, s));

export class GraphCameraControl {
  private current: View;
  private frame: unknown = null;
  private velocity = { x: 0, y: 0 };
  private travelled = 0;

  constructor(
    private readonly page: CameraPage,
    private readonly size: () => { width: number; height: number } | null,
    private readonly onChange: (view: View) => void,
    initial: View = { x: 0, y: 0, s: 0.28 },
  ) {
    this.current = { ...initial, s: clampScale(initial.s) };
  }

  view(): View {
    return { ...this.current };
  }

  get moving(): boolean {
    return this.frame !== null;
  }

  get panned(): boolean {
    return this.travelled > PAN_MOVED_PX;
  }

  private area() {
    const size = this.size();
    return size && size.width > 0 && size.height > 0 ? size : FALLBACK_SIZE;
  }

  private stop(): void {
    if (this.frame !== null) this.page.cancelFrame(this.frame);
    this.frame = null;
  }

  private apply(view: View): void {
    this.current = view;
    this.onChange(this.view());
  }

  // Fields that are not finite keep their values; the scale is kept in range.
  setView(view: Partial<View>): void {
    this.stop();
    const finite = (value: number | undefined, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
    this.apply({ x: finite(view.x, this.current.x), y: finite(view.y, this.current.y), s: clampScale(finite(view.s, this.current.s)) });
  }

  // The view after zooming by a factor about a screen point, which stays where it is.
  private zoomed(factor: number, point: { x: number; y: number }, from: View = this.current): View {
    const s = clampScale(from.s * factor);
    const ratio = s / from.s;
    return { x: point.x - (point.x - from.x) * ratio, y: point.y - (point.y - from.y) * ratio, s };
  }

  zoomAt(factor: number, point: { x: number; y: number }): void {
    if (!(factor > 0)) return;
    this.setView(this.zoomed(factor, point));
  }

  zoomBy(factor: number, ms = 320): void {
    const { width, height } = this.area();
    this.flyTo(this.zoomed(factor, { x: width / 2, y: height / 2 }), ms);
  }

  centerWorld(point: { x: number; y: number }, ms = 500): void {
    const { width, height } = this.area();
    const s = this.current.s;
    this.flyTo({ x: width / 2 - point.x * s, y: height / 2 - point.y * s, s }, ms);
  }

  fitRect(rect: { x: number; y: number; w: number; h: number }, padding = 90, ms = 700): void {
    const { width, height } = this.area();
    const s = clampScale(Math.min((width - 2 * padding) / Math.max(1, rect.w), (height - 2 * padding) / Math.max(1, rect.h)));
    this.flyTo({ x: width / 2 - (rect.x + rect.w / 2) * s, y: height / 2 - (rect.y + rect.h / 2) * s, s }, ms);
  }

  flyTo(target: View, ms = 700): void {
    this.stop();
    const to = { x: target.x, y: target.y, s: clampScale(target.s) };
    if (ms <= 0 || this.page.instant()) {
      this.apply(to);
      return;
    }
    const from = this.view();
    const startedAt = this.page.clock();
    const step = () => {
      const t = Math.min(1, (this.page.clock() - startedAt) / ms);
      const k = easeInOutCubic(t);
      this.frame = t < 1 ? this.page.requestFrame(step) : null;
      this.apply({ x: from.x + (to.x - from.x) * k, y: from.y + (to.y - from.y) * k, s: from.s + (to.s - from.s) * k });
    };
    this.frame = this.page.requestFrame(step);
  }

  panBy(dx: number, dy: number): void {
    this.stop();
    this.travelled += Math.abs(dx) + Math.abs(dy);
    this.velocity = { x: dx, y: dy };
    this.apply({ ...this.current, x: this.current.x + dx, y: this.current.y + dy });
  }

  endPan(): void {
    const velocity = this.velocity;
    this.velocity = { x: 0, y: 0 };
    this.travelled = 0;
    if (this.page.instant()) return;
    const glide = () => {
      velocity.x *= GLIDE_FRICTION;
      velocity.y *= GLIDE_FRICTION;
      if (Math.abs(velocity.x) <= GLIDE_STOP_PX && Math.abs(velocity.y) <= GLIDE_STOP_PX) {
        this.frame = null;
        return;
      }
      this.frame = this.page.requestFrame(glide);
      this.apply({ ...this.current, x: this.current.x + velocity.x, y: this.current.y + velocity.y });
    };
    if (Math.abs(velocity.x) > GLIDE_STOP_PX || Math.abs(velocity.y) > GLIDE_STOP_PX) this.frame = this.page.requestFrame(glide);
  }

  dispose(): void {
    this.stop();
  }
}
