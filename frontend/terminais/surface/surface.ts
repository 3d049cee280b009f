// What the terminal runtime and the views need of a session's terminal emulator, and what the
// emulator reports back. The page's surface draws with xterm; the unit tests give one that records
// what it was asked to draw. Nothing outside the surface reaches the emulator itself.

export interface TerminalSize {
  cols: number;
  rows: number;
}

// The size a terminal has until it is fitted or given one.
export const START_SIZE: Readonly<TerminalSize> = Object.freeze({ cols: 120, rows: 32 });

export interface SurfaceEvents {
  data(text: string): void;
  binary(data: string): void;
  resized(cols: number, rows: number): void;
  bell(): void;
  notify(text: string): void;
  pointerDown(): void;
  // A terminal made before the emulator was loaded has it now (see DeferredSurface), or could not
  // get it.
  ready(): void;
  unavailable(error: unknown): void;
}

// The colours of the matches of a search, opaque (laid over the terminal's background).
export interface SearchColours {
  matchBackground: string;
  activeMatchBackground: string;
  matchOverviewRuler: string;
  activeMatchColorOverviewRuler: string;
}

export interface SearchOptions {
  // Keeps the current match when it still matches the longer text (typing into the query).
  incremental?: boolean;
  decorations: SearchColours;
}

// Find in the terminal's output; a find answers whether it found a match.
export interface TerminalSearch {
  findNext(text: string, options: SearchOptions): boolean;
  findPrevious(text: string, options: SearchOptions): boolean;
  clearDecorations(): void;
}

// Sees every key event before the emulator does; false keeps the event from the emulator.
export type KeyHandler = (event: KeyboardEvent) => boolean;

export interface TerminalSurface {
  readonly cols: number;
  readonly rows: number;
  readonly element: HTMLElement | null;
  cursor(): { row: number; col: number };
  write(data: Uint8Array | string, done?: () => void): void;
  resize(cols: number, rows: number): void;
  // Forgets the screen and the scrollback (a new process in the session); the key handler stays.
  clear(): void;
  fitTo(host: HTMLElement): void;
  proposeSize(host: HTMLElement): TerminalSize | null;
  focus(): void;
  hasFocus(): boolean;
  paste(text: string): void;
  bracketedPaste(): boolean;
  // Whether the program in the terminal asked for mouse reports (a plain drag then goes to it).
  mouseTracking(): boolean;
  scrollToBottom(): void;
  mount(host: HTMLElement | null): void; // null parks it
  // Whether the view is scrolled up from the end, and whether output came while it was.
  watchTail(listener: (tail: { detached: boolean; fresh: boolean }) => void): () => void;
  setGpu(on: boolean): void;
  readonly gpu: boolean;
  // Takes the document's colours again, after a change of theme.
  setTheme(): void;
  setFontSize(size: number): void;
  // The selected text, empty when nothing is selected.
  selection(): string;
  // The view's own key handling; null gives every key to the emulator again.
  setKeyHandler(handler: KeyHandler | null): void;
  readonly search: TerminalSearch;
  dispose(): void;
}

export type SurfaceFactory = (events: SurfaceEvents) => TerminalSurface;
