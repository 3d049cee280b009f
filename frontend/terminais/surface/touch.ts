// One-finger scrolling of a terminal on a touch screen: the history follows the finger and keeps
// going after a quick flick, slowing by time rather than by frame so it runs alike at any frame
// rate; over a full-screen program that tracks the mouse the finger sends wheel reports instead.

export const TOUCH_MAX_SPEED = 6; // pixels per millisecond
export const TOUCH_KEEP = 0.4;
export const TOUCH_TAKE = 0.6;
export const FLING_WITHIN_MS = 100;
export const FLING_MIN_SPEED = 0.25;
export const FLING_FRICTION = 0.97; // per frame of FRAME_MS
export const FRAME_MS = 16;
export const MIN_STEP_MS = 1;
export const MAX_STEP_MS = 64;
export const FLING_STOP_SPEED = 0.02;
export const MAX_WHEEL_REPORTS = 3;

export interface Cell {
  col: number;
  row: number;
}

// The terminal as the finger moves it.
export interface TouchTarget {
  rowHeight(): number;
  // The normal buffer, with its scrollback, is shown (not a full-screen program's screen).
  normalBuffer(): boolean;
  scrollLines(rows: number): void;
  // The program tracks the mouse and wheel reports may be sent now.
  reportsWheel(): boolean;
  sendWheel(report: string): void;
  cellAt(x: number, y: number): Cell;
}

export interface FrameClock {
  request(callback: (time: number) => void): unknown;
  cancel(handle: unknown): void;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

// The SGR form of one wheel step at a cell: 65 scrolls down, 64 up.
export function wheelReport(down: boolean, cell: Cell): string {
  return `\x1b[<${down ? 65 : 64};${cell.col};${cell.row}M`;
}

export class TouchScroller {
  private lastY = 0;
  private lastTime = 0;
  private velocity = 0;
  private fraction = 0;
  private cell: Cell = { col: 1, row: 1 };
  private frame: unknown = null;
  private frameTime: number | null = null;

  constructor(
    private readonly target: TouchTarget,
    private readonly clock: FrameClock,
  ) {}

  get flinging(): boolean {
    return this.frame !== null;
  }

  start(x: number, y: number, time: number): void {
    this.stop();
    this.lastY = y;
    this.lastTime = time;
    this.velocity = 0;
    this.fraction = 0;
    this.cell = this.target.cellAt(x, y);
  }

  move(x: number, y: number, time: number): void {
    const distance = this.lastY - y;
    const elapsed = Math.max(1, time - this.lastTime);
    const speed = clamp(distance / elapsed, -TOUCH_MAX_SPEED, TOUCH_MAX_SPEED);
    this.velocity = this.velocity * TOUCH_KEEP + speed * TOUCH_TAKE;
    this.lastY = y;
    this.lastTime = time;
    this.cell = this.target.cellAt(x, y);
    this.scrollBy(distance, true);
  }

  end(time: number): void {
    const recent = time - this.lastTime <= FLING_WITHIN_MS;
    if (!recent || !this.target.normalBuffer() || Math.abs(this.velocity) < FLING_MIN_SPEED) {
      this.stop();
      return;
    }
    this.frameTime = null;
    this.frame = this.clock.request((now) => this.step(now));
  }

  stop(): void {
    if (this.frame !== null) this.clock.cancel(this.frame);
    this.frame = null;
    this.frameTime = null;
  }

  private step(now: number): void {
    const step = clamp(this.frameTime === null ? FRAME_MS : now - this.frameTime, MIN_STEP_MS, MAX_STEP_MS);
    this.frameTime = now;
    this.scrollBy(this.velocity * step, false);
    this.velocity *= FLING_FRICTION ** (step / FRAME_MS);
    if (Math.abs(this.velocity) < FLING_STOP_SPEED || !this.target.normalBuffer()) {
      this.frame = null;
      this.frameTime = null;
      return;
    }
    this.frame = this.clock.request((next) => this.step(next));
  }

  private scrollBy(distance: number, direct: boolean): void {
    const height = this.target.rowHeight();
    if (!(height > 0)) return;
    this.fraction += distance / height;
    const rows = Math.trunc(this.fraction);
    if (rows === 0) return;
    this.fraction -= rows;
    if (this.target.normalBuffer()) {
      this.target.scrollLines(rows);
      return;
    }
    if (!direct || !this.target.reportsWheel()) return;
    const report = wheelReport(rows > 0, this.cell);
    for (let sent = 0; sent < Math.min(Math.abs(rows), MAX_WHEEL_REPORTS); sent++) this.target.sendWheel(report);
  }
}
