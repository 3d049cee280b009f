// Where labels may go in one frame: at most 140, none over another (checked through a coarse grid
// of 64 × 20 px cells), none off the canvas or over the panel's own boxes. Forced labels (the
// selection, the hovered node) are drawn whatever the grid and the budget say.

export const LABEL_BUDGET = 140;
const CELL_WIDTH = 64;
const CELL_HEIGHT = 20;
export const DOC_LABELS_ON = 1.15;
export const DOC_LABELS_OFF = 1.05;

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

const overlaps = (a: Rect, b: Rect) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

export class LabelPlacer {
  private readonly cells = new Map<number, Rect[]>();
  private drawn = 0;

  constructor(
    private readonly width: number,
    private readonly height: number,
    private readonly occluded: readonly Rect[] = [],
  ) {}

  get count(): number {
    return this.drawn;
  }

  get spent(): boolean {
    return this.drawn >= LABEL_BUDGET;
  }

  // Keeps an area free of later labels (a folder's disc) without counting as a label.
  reserve(rect: Rect): void {
    this.register(rect);
  }

  // The label's text box at its anchor; answers whether it may be drawn, and takes its place.
  place(rect: Rect, { forced = false }: { forced?: boolean } = {}): boolean {
    if (rect.x + rect.w < 0 || rect.x > this.width || rect.y + rect.h < -10 || rect.y > this.height + 10) return false;
    if (this.occluded.some((box) => overlaps(box, rect))) return false;
    const padded = { x: rect.x - 2, y: rect.y - 1, w: rect.w + 4, h: rect.h + 2 };
    if (!forced) {
      if (this.spent) return false;
      for (const key of this.cellsOf(padded)) if (this.cells.get(key)?.some((placed) => overlaps(placed, padded))) return false;
    }
    this.register(padded);
    this.drawn++;
    return true;
  }

  private register(rect: Rect): void {
    for (const key of this.cellsOf(rect)) {
      const list = this.cells.get(key);
      if (list) list.push(rect);
      else this.cells.set(key, [rect]);
    }
  }

  private *cellsOf(rect: Rect): Generator<number> {
    const left = Math.floor(rect.x / CELL_WIDTH);
    const right = Math.floor((rect.x + rect.w) / CELL_WIDTH);
    const top = Math.floor(rect.y / CELL_HEIGHT);
    const bottom = Math.floor((rect.y + rect.h) / CELL_HEIGHT);
    for (let row = top; row <= bottom; row++) for (let column = left; column <= right; column++) yield row * 100003 + column;
  }
}

// Document names appear from 1.15 and go below 1.05, so a zoom resting near the edge does not
// make them flicker.
export function documentLabelsOn(wasOn: boolean, scale: number): boolean {
  return wasOn ? scale >= DOC_LABELS_OFF : scale >= DOC_LABELS_ON;
}

// Black or white text over a tone, by the tone's relative luminance.
export function inkOver(hex: string): '#1d1d1f' | '#ffffff' {
  const digits = hex.replace('#', '');
  const full = digits.length === 3 ? [...digits].map((digit) => digit + digit).join('') : digits;
  const channel = (offset: number) => {
    const value = parseInt(full.slice(offset, offset + 2), 16) / 255;
    return value <= 0.03928 ? value / 12.92 : ((value + 0.055) / 1.055) ** 2.4;
  };
  const luminance = 0.2126 * channel(0) + 0.7152 * channel(2) + 0.0722 * channel(4);
  return luminance > 0.42 ? '#1d1d1f' : '#ffffff';
}
