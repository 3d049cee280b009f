// When a terminal's cursor blinks: while someone can be looking at the window, and only for a
// while after the last keystroke or the terminal taking the keyboard, as desktop terminals do.
// Each blink redraws the cursor's row, through software WebGL where there is no GPU: a terminal
// left alone must come to rest. While keys come the cursor holds still, as in a text field: the
// default renderer blinks it with an animation that starts again with every echoed key and has
// the page restyle the cursor on every frame, which on a phone costs more than the echo itself.

// How long the cursor keeps blinking after the last keystroke (the desktop's own default).
export const BLINK_FOR_MS = 10_000;
// How long after the last keystroke the cursor holds still.
export const HOLD_FOR_MS = 600;

export interface BlinkLinks {
  // Turns the emulator's blinking on or off; called only on a change.
  apply(blinking: boolean): void;
  // Holds the cursor still, or lets it blink again; called only on a change.
  hold(held: boolean): void;
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// A deadline that moves with every touch: one timer, armed again only when it fires early, so a
// keystroke costs a time stamp rather than a timer taken back and set again.
class Deadline {
  private last = 0;
  private timer: unknown = null;

  constructor(
    private readonly links: BlinkLinks,
    private readonly ms: number,
    private readonly passed: () => void,
  ) {}

  get running(): boolean {
    return this.timer !== null;
  }

  touch(): void {
    this.last = this.links.now();
    this.timer ??= this.links.setTimeout(() => this.check(), this.ms);
  }

  stop(): void {
    if (this.timer !== null) this.links.clearTimeout(this.timer);
    this.timer = null;
  }

  private check(): void {
    const left = this.last + this.ms - this.links.now();
    this.timer = left > 0 ? this.links.setTimeout(() => this.check(), left) : null;
    if (left <= 0) this.passed();
  }
}

export class CursorBlink {
  private attended: boolean;
  private blinking: boolean | null = null;
  private held = false;
  private readonly recent: Deadline;
  private readonly holding: Deadline;

  constructor(
    private readonly links: BlinkLinks,
    attended: boolean,
  ) {
    this.attended = attended;
    this.recent = new Deadline(links, BLINK_FOR_MS, () => this.settle());
    this.holding = new Deadline(links, HOLD_FOR_MS, () => this.setHeld(false));
    this.touch();
  }

  // The terminal taking the keyboard: the cursor blinks again for a while.
  touch(): void {
    this.recent.touch();
    this.settle();
  }

  // A keystroke: the cursor holds still until the keys pause, then blinks for a while.
  typed(): void {
    this.holding.touch();
    this.setHeld(true);
    this.touch();
  }

  // The window gaining or losing the person's attention; gaining it counts as a touch.
  setAttended(attended: boolean): void {
    this.attended = attended;
    if (attended) this.touch();
    else this.settle();
  }

  dispose(): void {
    this.recent.stop();
    this.holding.stop();
  }

  private setHeld(held: boolean): void {
    if (held === this.held) return;
    this.held = held;
    this.links.hold(held);
  }

  private settle(): void {
    const next = this.attended && this.recent.running;
    if (next === this.blinking) return;
    this.blinking = next;
    this.links.apply(next);
  }
}
