// When a terminal's cursor blinks: while someone can be looking at the window, and only for a
// while after the last keystroke or the terminal taking the keyboard, as desktop terminals do.
// Each blink redraws the cursor's row, through software WebGL where there is no GPU: a terminal
// left alone must come to rest.

// How long the cursor keeps blinking after the last keystroke (the desktop's own default).
export const BLINK_FOR_MS = 10_000;

export interface BlinkLinks {
  // Turns the emulator's blinking on or off; called only on a change.
  apply(blinking: boolean): void;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export class CursorBlink {
  private attended: boolean;
  private recent = true;
  private timer: unknown = null;
  private blinking: boolean | null = null;

  constructor(
    private readonly links: BlinkLinks,
    attended: boolean,
  ) {
    this.attended = attended;
    this.touch();
  }

  // A keystroke, or the terminal taking the keyboard: the cursor blinks again for a while.
  touch(): void {
    this.recent = true;
    if (this.timer !== null) this.links.clearTimeout(this.timer);
    this.timer = this.links.setTimeout(() => {
      this.timer = null;
      this.recent = false;
      this.settle();
    }, BLINK_FOR_MS);
    this.settle();
  }

  // The window gaining or losing the person's attention; gaining it counts as a touch.
  setAttended(attended: boolean): void {
    this.attended = attended;
    if (attended) this.touch();
    else this.settle();
  }

  dispose(): void {
    if (this.timer !== null) this.links.clearTimeout(this.timer);
    this.timer = null;
  }

  private settle(): void {
    const next = this.attended && this.recent;
    if (next === this.blinking) return;
    this.blinking = next;
    this.links.apply(next);
  }
}
