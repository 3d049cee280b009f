// A session's terminal while the emulator is not loaded yet. The phone's first screen is the
// session list, which draws no terminal: its sessions get one of these, and it becomes the
// emulator's surface the first time the terminal is shown or given output to draw. Until then
// what the runtime asks of it is kept, in order, and done to the emulator's surface once that is
// made; what it reads is what a fresh terminal of its size answers.

import type { KeyHandler, SurfaceEvents, TerminalSearch, TerminalSize, TerminalSurface } from './surface';
import { START_SIZE } from './surface';

type Step = (surface: TerminalSurface) => void;
type Tail = { detached: boolean; fresh: boolean };

export class DeferredSurface implements TerminalSurface {
  readonly search: TerminalSearch = {
    findNext: (text, options) => this.real?.search.findNext(text, options) ?? false,
    findPrevious: (text, options) => this.real?.search.findPrevious(text, options) ?? false,
    clearDecorations: () => this.real?.search.clearDecorations(),
  };
  private real: TerminalSurface | null = null;
  private making = false;
  private disposed = false;
  private size: TerminalSize = { ...START_SIZE };
  private steps: Step[] = [];

  // `make` loads the emulator and makes its surface; a refusal is told to `events` and tried again
  // at the next need.
  constructor(
    private readonly events: SurfaceEvents,
    private readonly make: () => Promise<TerminalSurface>,
  ) {}

  get cols(): number {
    return this.real?.cols ?? this.size.cols;
  }

  get rows(): number {
    return this.real?.rows ?? this.size.rows;
  }

  get element(): HTMLElement | null {
    return this.real?.element ?? null;
  }

  get gpu(): boolean {
    return this.real?.gpu ?? false;
  }

  cursor(): { row: number; col: number } {
    return this.real?.cursor() ?? { row: 1, col: 1 };
  }

  write(data: Uint8Array | string, done?: () => void): void {
    this.then((surface) => surface.write(data, done));
    this.need();
  }

  resize(cols: number, rows: number): void {
    if (!this.real) this.size = { cols, rows };
    this.then((surface) => surface.resize(cols, rows));
  }

  clear(): void {
    this.then((surface) => surface.clear());
  }

  fitTo(host: HTMLElement): void {
    this.real?.fitTo(host);
  }

  proposeSize(host: HTMLElement): TerminalSize | null {
    return this.real?.proposeSize(host) ?? null;
  }

  focus(): void {
    this.then((surface) => surface.focus());
  }

  hasFocus(): boolean {
    return this.real?.hasFocus() ?? false;
  }

  paste(text: string): void {
    this.then((surface) => surface.paste(text));
    this.need();
  }

  bracketedPaste(): boolean {
    return this.real?.bracketedPaste() ?? false;
  }

  mouseTracking(): boolean {
    return this.real?.mouseTracking() ?? false;
  }

  scrollToBottom(): void {
    this.then((surface) => surface.scrollToBottom());
  }

  mount(host: HTMLElement | null): void {
    this.then((surface) => surface.mount(host));
    if (host) this.need();
  }

  watchTail(listener: (tail: Tail) => void): () => void {
    if (this.real) return this.real.watchTail(listener);
    let stop: (() => void) | null = null;
    let stopped = false;
    listener({ detached: false, fresh: false });
    this.then((surface) => {
      if (!stopped) stop = surface.watchTail(listener);
    });
    return () => {
      stopped = true;
      stop?.();
    };
  }

  setGpu(on: boolean): void {
    this.then((surface) => surface.setGpu(on));
  }

  // The emulator's surface is made with the document's colours and the size in force then.
  setTheme(): void {
    this.real?.setTheme();
  }

  setFontSize(size: number): void {
    this.then((surface) => surface.setFontSize(size));
  }

  selection(): string {
    return this.real?.selection() ?? '';
  }

  setKeyHandler(handler: KeyHandler | null): void {
    this.then((surface) => surface.setKeyHandler(handler));
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.steps = [];
    this.real?.dispose();
  }

  private then(step: Step): void {
    if (this.disposed) return;
    if (this.real) step(this.real);
    else this.steps.push(step);
  }

  private need(): void {
    if (this.real || this.making || this.disposed) return;
    this.making = true;
    this.make().then(
      (surface) => {
        this.making = false;
        if (this.disposed) {
          surface.dispose();
          return;
        }
        this.real = surface;
        for (const step of this.steps.splice(0)) step(surface);
        this.events.ready();
      },
      (error: unknown) => {
        this.making = false;
        if (!this.disposed) this.events.unavailable(error);
      },
    );
  }
}
