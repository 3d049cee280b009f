// A session's terminal drawn by xterm: created once with the session, opened into the parking
// element, moved into the view's host while shown. Only the shown terminal gets the WebGL
// renderer; a lost drawing context drops it and the terminal keeps drawing with the default one.

import '@xterm/xterm/css/xterm.css';
import { Terminal, type IDisposable } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';
import { openOutsideLink } from '../../shared/phone';
import { isWindowAttended, onWindowAttention } from '../../shared/ui/attention';
import { CursorBlink } from './blink';
import { START_SIZE, type KeyHandler, type SurfaceEvents, type TerminalSearch, type TerminalSize, type TerminalSurface } from './surface';
import { readRendererOnce } from './gpu';
import { InputCorrection } from './ime';
import { TouchScroller, type TouchTarget } from './touch';
import { bridgeEmulatorStyles } from './nonce';
import { parkingElement } from './parking';
import { FALLBACK_FONT, cssToken, terminalTheme } from './theme';

const WHEEL_WINDOW_MS = 180;
const WHEEL_FACTOR = 1.28;
const WHEEL_MIN = 2;
const WHEEL_MAX = 8;
// How many times the view held at the end has the scroll area measure itself for one state.
const REMEASURES_PER_STATE = 4;

export interface SurfaceSettings {
  fontSize: number;
}

// The text an OSC 9 or OSC 777 notification carries: the last non-empty field.
export function notificationText(payload: string): string {
  const fields = payload.split(';').map((field) => field.trim()).filter((field) => field !== '');
  return fields.at(-1) ?? '';
}

export class XtermSurface implements TerminalSurface {
  readonly term: Terminal;
  readonly search: TerminalSearch;
  private readonly fitAddon = new FitAddon();
  private webgl: WebglAddon | null = null;
  private readonly subscriptions: IDisposable[] = [];
  private keyHandler: KeyHandler | null = null;
  private lastWheel = 0;
  private disposed = false;
  // Whether the view is held at the end of the output until the person scrolls (see holdEnd).
  private holdingEnd = false;
  // How often keepEnd had the scroll area measure itself again for one state of output and size.
  private remeasured = { state: '', times: 0 };
  private readonly correction: InputCorrection;
  private readonly blink: CursorBlink;
  // Whether the blink wants the cursor blinking; the emulator is told only while it is shown.
  private blinkWanted = false;
  private readonly fontSize: number;

  constructor(events: SurfaceEvents, settings: SurfaceSettings) {
    bridgeEmulatorStyles();
    this.term = new Terminal({
      ...START_SIZE,
      fontFamily: cssToken('--mac-font-mono', FALLBACK_FONT),
      fontSize: settings.fontSize,
      lineHeight: 1.15,
      fontWeight: '400',
      fontWeightBold: '600',
      scrollback: 8000,
      scrollSensitivity: WHEEL_MIN,
      // Turned on and off by the blink below.
      cursorBlink: false,
      macOptionIsMeta: false,
      allowProposedApi: true,
      theme: terminalTheme(),
    });
    const term = this.term;
    this.blink = new CursorBlink(
      {
        apply: (blinking) => {
          this.blinkWanted = blinking;
          this.applyBlink();
        },
        hold: (held) => term.element?.classList.toggle('is-typing', held),
        now: () => performance.now(),
        setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
        clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
      },
      isWindowAttended(),
    );
    const search = new SearchAddon();
    // A found match is scrolled to: the view no longer stays at the end.
    this.search = {
      findNext: (text, options) => (this.releaseEnd(), search.findNext(text, options)),
      findPrevious: (text, options) => (this.releaseEnd(), search.findPrevious(text, options)),
      clearDecorations: () => search.clearDecorations(),
    };
    this.term.loadAddon(this.fitAddon);
    this.term.loadAddon(search);
    this.term.loadAddon(new WebLinksAddon((_event, uri) => void openOutsideLink(uri).catch(() => {})));
    this.subscriptions.push(
      this.term.onData((text) => events.data(text)),
      this.term.onBinary((data) => events.binary(data)),
      this.term.onResize(({ cols, rows }) => events.resized(cols, rows)),
      this.term.onBell(() => events.bell()),
      // The emulator tells a scroll for every line a flood moves up: listening to that would cost
      // the parser a call per line. Once per parsed write and per drawn frame is as good here.
      this.term.onWriteParsed(() => this.keepEnd()),
      this.term.onRender(() => this.keepEnd()),
      this.term.parser.registerOscHandler(9, (payload) => {
        events.notify(notificationText(payload));
        return true;
      }),
      this.term.parser.registerOscHandler(777, (payload) => {
        events.notify(notificationText(payload));
        return true;
      }),
      {
        dispose: onWindowAttention((attended) => this.blink.setAttended(attended)),
      },
      this.blink,
    );
    this.fontSize = settings.fontSize;
    this.term.open(parkingElement());
    const element = this.term.element!;
    this.correction = this.correctInput(element);
    element.addEventListener('pointerdown', () => events.pointerDown());
    element.addEventListener('keydown', () => this.blink.typed(), { passive: true, capture: true });
    this.term.textarea!.addEventListener('focus', () => this.blink.touch());
    element.addEventListener('mousedown', (event) => this.startShiftSelection(event), true);
    element.addEventListener('wheel', (event) => this.accelerate(event), { passive: true, capture: true });
    // What the person does to move the view (wheel, scroll bar, keys, touch, a selection that
    // scrolls) lets it go from the end.
    for (const type of ['wheel', 'mousedown', 'keydown', 'touchstart'] as const) {
      element.addEventListener(type, () => this.releaseEnd(), { passive: true, capture: true });
    }
    this.scrollByTouch(element, (report) => events.data(report));
  }

  // The input field's changes reach the process as what turns the old text into the new, instead
  // of the emulator's own reading of them; compositions keep the emulator's path.
  private correctInput(element: HTMLElement): InputCorrection {
    const textarea = this.term.textarea!;
    const correction = new InputCorrection({
      read: () => textarea.value,
      emit: (data) => this.term.input(data, true),
      setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
      clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
    });
    const onField = (listener: (event: Event) => void) => (event: Event) => {
      if (event.target === textarea) listener(event);
    };
    element.addEventListener(
      'keydown',
      onField((event) => {
        const { keyCode } = event as KeyboardEvent;
        correction.keyDown(keyCode);
        // The emulator would read the field itself for these.
        if (keyCode === 229) event.stopPropagation();
      }),
      true,
    );
    element.addEventListener('keyup', onField(() => correction.keyUp()), true);
    element.addEventListener('beforeinput', onField(() => correction.beforeInput()), true);
    element.addEventListener(
      'input',
      onField((event) => {
        if (correction.input()) event.stopPropagation();
      }),
      true,
    );
    textarea.addEventListener('compositionstart', () => correction.compositionStart());
    textarea.addEventListener('compositionupdate', () => correction.compositionUpdate());
    textarea.addEventListener('compositionend', () => correction.compositionEnd());
    return correction;
  }

  private scrollByTouch(element: HTMLElement, send: (report: string) => void): void {
    const term = this.term;
    const screen = () => element.querySelector<HTMLElement>('.xterm-screen');
    const target: TouchTarget = {
      rowHeight: () => {
        const height = screen()?.getBoundingClientRect().height ?? 0;
        return height > 0 && term.rows > 0 ? height / term.rows : this.fontSize * 1.15;
      },
      normalBuffer: () => term.buffer.active.type === 'normal',
      scrollLines: (rows) => term.scrollLines(rows),
      reportsWheel: () => term.modes.mouseTrackingMode !== 'none',
      sendWheel: send,
      cellAt: (x, y) => {
        const box = screen()?.getBoundingClientRect();
        if (!box || box.width === 0 || box.height === 0) return { col: 1, row: 1 };
        const col = Math.floor(((x - box.left) / box.width) * term.cols) + 1;
        const row = Math.floor(((y - box.top) / box.height) * term.rows) + 1;
        return { col: Math.min(term.cols, Math.max(1, col)), row: Math.min(term.rows, Math.max(1, row)) };
      },
    };
    const scroller = new TouchScroller(target, { request: (callback) => requestAnimationFrame(callback), cancel: (handle) => cancelAnimationFrame(handle as number) });
    let tracking = false;
    const options = { capture: true, passive: false } as const;
    element.addEventListener(
      'touchstart',
      (event) => {
        tracking = event.touches.length === 1;
        if (!tracking) {
          scroller.stop();
          return;
        }
        const touch = event.touches[0]!;
        scroller.start(touch.clientX, touch.clientY, event.timeStamp);
      },
      options,
    );
    element.addEventListener(
      'touchmove',
      (event) => {
        if (!tracking || event.touches.length !== 1) {
          tracking = false;
          return;
        }
        const touch = event.touches[0]!;
        scroller.move(touch.clientX, touch.clientY, event.timeStamp);
        event.preventDefault();
        event.stopPropagation();
      },
      options,
    );
    const finish = (event: TouchEvent) => {
      if (!tracking) return;
      tracking = false;
      if (event.type === 'touchend') scroller.end(event.timeStamp);
      else scroller.stop();
    };
    element.addEventListener('touchend', finish, options);
    element.addEventListener('touchcancel', finish, options);
  }

  get cols(): number {
    return this.term.cols;
  }

  get rows(): number {
    return this.term.rows;
  }

  get element(): HTMLElement | null {
    return this.term.element ?? null;
  }

  get gpu(): boolean {
    return this.webgl !== null;
  }

  cursor(): { row: number; col: number } {
    const buffer = this.term.buffer.active;
    return { row: buffer.cursorY + 1, col: buffer.cursorX + 1 };
  }

  write(data: Uint8Array | string, done?: () => void): void {
    if (this.disposed) return;
    this.term.write(data, done);
  }

  resize(cols: number, rows: number): void {
    if (cols === this.term.cols && rows === this.term.rows) return;
    if (this.atEnd()) this.holdEnd();
    this.term.resize(cols, rows);
  }

  clear(): void {
    this.term.reset();
    this.holdEnd();
    // The emulator keeps its key handler through a reset today; the view's keys must not depend on
    // that staying so.
    this.applyKeyHandler();
  }

  fitTo(_host: HTMLElement): void {
    const size = this.fittingSize();
    if (size) this.resize(size.cols, size.rows);
  }

  proposeSize(): TerminalSize | null {
    return this.fittingSize();
  }

  focus(): void {
    this.term.focus();
  }

  hasFocus(): boolean {
    const textarea = this.term.textarea;
    return textarea !== undefined && textarea.ownerDocument.activeElement === textarea;
  }

  paste(text: string): void {
    this.term.paste(text);
  }

  bracketedPaste(): boolean {
    return this.term.modes.bracketedPasteMode;
  }

  mouseTracking(): boolean {
    return this.term.modes.mouseTrackingMode !== 'none';
  }

  scrollToBottom(): void {
    this.holdEnd();
  }

  mount(host: HTMLElement | null): void {
    const element = this.term.element;
    const target = host ?? parkingElement();
    if (host && this.atEnd()) this.holdEnd();
    if (element && element.parentElement !== target) target.appendChild(element);
    this.applyBlink();
  }

  watchTail(listener: (tail: { detached: boolean; fresh: boolean }) => void): () => void {
    const buffer = () => this.term.buffer.active;
    const isDetached = () => buffer().type === 'normal' && buffer().viewportY < buffer().baseY;
    let detached = isDetached();
    let fresh = false;
    listener({ detached, fresh });
    const check = (wrote: boolean) => {
      const now = isDetached();
      if (now !== detached) {
        detached = now;
        fresh = false;
        listener({ detached, fresh });
      } else if (wrote && detached && !fresh) {
        fresh = true;
        listener({ detached, fresh });
      }
    };
    // Every move of the view is drawn, so a drawn frame sees it; per line scrolled it would cost
    // the parser a call for each line of a flood.
    const scroll = this.term.onRender(() => check(false));
    const parsed = this.term.onWriteParsed(() => check(true));
    const wheel = () => check(false);
    this.term.element?.addEventListener('wheel', wheel, { passive: true });
    return () => {
      scroll.dispose();
      parsed.dispose();
      this.term.element?.removeEventListener('wheel', wheel);
    };
  }

  setGpu(on: boolean): void {
    if (!on) {
      this.dropGpu();
      return;
    }
    if (this.webgl || this.disposed) return;
    try {
      const addon = new WebglAddon();
      addon.onContextLoss(() => {
        if (this.webgl === addon) this.dropGpu();
      });
      this.term.loadAddon(addon);
      this.webgl = addon;
      readRendererOnce();
    } catch {
      // No WebGL here: the default renderer draws.
      this.webgl = null;
    }
  }

  setTheme(): void {
    this.term.options.theme = terminalTheme();
  }

  setFontSize(size: number): void {
    this.term.options.fontSize = size;
  }

  selection(): string {
    return this.term.getSelection();
  }

  setKeyHandler(handler: KeyHandler | null): void {
    this.keyHandler = handler;
    this.applyKeyHandler();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.correction.dispose();
    this.dropGpu();
    for (const subscription of this.subscriptions.splice(0)) subscription.dispose();
    this.term.dispose();
  }

  // The rows and columns that fit the host less the terminal element's own padding. The fit
  // add-on counts them from the cell size it computes; drawn rows can be a little taller than
  // that (their height rounds on the screen's pixels), so the rows are also counted from the
  // height they are drawn at, and the smaller count holds: the last row is never cut.
  private fittingSize(): TerminalSize | null {
    const proposed = this.fitAddon.proposeDimensions();
    if (!proposed || !Number.isFinite(proposed.cols) || !Number.isFinite(proposed.rows)) return null;
    let rows = proposed.rows;
    const element = this.term.element;
    const screen = element?.querySelector<HTMLElement>('.xterm-screen');
    const drawn = screen?.getBoundingClientRect().height ?? 0;
    if (element && drawn > 0 && this.term.rows > 0) {
      const style = getComputedStyle(element);
      const room = element.clientHeight - (parseFloat(style.paddingTop) || 0) - (parseFloat(style.paddingBottom) || 0);
      const rowHeight = drawn / this.term.rows;
      rows = Math.max(1, Math.min(rows, Math.floor((room + 0.01) / rowHeight)));
    }
    return { cols: proposed.cols, rows };
  }

  private applyKeyHandler(): void {
    if (!this.disposed) this.term.attachCustomKeyEventHandler(this.keyHandler ?? (() => true));
  }

  private dropGpu(): void {
    const addon = this.webgl;
    this.webgl = null;
    if (!addon) return;
    // The WebGL renderer leaves its cursor blink's timer running when it is disposed, asking for a
    // frame every 600 ms for as long as the page lives; the blink turned off first stops that timer
    // with the renderer that owns it, and the default renderer takes the blink over after (once
    // shown, for a terminal being parked).
    if (this.term.options.cursorBlink) this.term.options.cursorBlink = false;
    try {
      addon.dispose();
    } catch {
      // A renderer whose context is already gone may fail to clean up; it is dropped either way.
    }
    this.applyBlink();
    // The default renderer takes over; draw the whole screen again so nothing is left blank.
    this.term.refresh(0, this.term.rows - 1);
  }

  // Any change of the emulator's options has its default renderer, which draws a parked terminal,
  // write its style sheets again, and the whole page is restyled: 70 to 200 ms for each terminal
  // without a GPU, when the blink of every terminal left in the background came to rest. A parked
  // terminal is not drawn, so it keeps whatever blink it had and takes the one wanted when shown.
  private applyBlink(): void {
    const element = this.term.element;
    if (this.disposed || !element || element.parentElement === parkingElement()) return;
    if (this.term.options.cursorBlink !== this.blinkWanted) this.term.options.cursorBlink = this.blinkWanted;
  }

  private atEnd(): boolean {
    const buffer = this.term.buffer.active;
    return buffer.viewportY >= buffer.baseY;
  }

  // Puts the view at the end of the output and keeps it there until the person moves it. The
  // emulator follows new output only while its view is at the end, and its view can be pulled up
  // the scrollback on its own: output written while a size change waits for the terminal to be
  // drawn (a parked terminal shown, a history drawn at its saved size) lands against the old
  // scroll height and leaves the view at the top, where new output no longer moves it.
  private holdEnd(): void {
    this.holdingEnd = true;
    this.keepEnd();
  }

  private keepEnd(): void {
    if (!this.holdingEnd || this.disposed || this.atEnd()) return;
    this.term.scrollToBottom();
    if (this.atEnd()) return;
    // The emulator's scroll area measures itself when its view moves. After a size change made
    // while the terminal was out of sight it can keep the old height, and its end then stops
    // lines short of the output's; moving the view up a line has it measure itself again, which
    // may take the frame after the size change's to work. A few times per state of the output
    // and size: the move draws a frame, and a frame calls this again, so an area that still
    // could not reach the end would otherwise be drawn again and again.
    const state = `${this.term.buffer.active.baseY} ${this.term.rows} ${this.term.cols}`;
    if (state !== this.remeasured.state) this.remeasured = { state, times: 0 };
    if (this.remeasured.times >= REMEASURES_PER_STATE) return;
    this.remeasured.times++;
    this.term.scrollLines(-1);
    this.term.scrollToBottom();
  }

  private releaseEnd(): void {
    this.holdingEnd = false;
  }

  // The emulator takes a Shift+press only as extending the selection there is, so with none a
  // Shift+drag would select nothing. The press is then read as a plain one and starts a
  // selection. While a program takes the mouse the emulator already reads Shift as "select
  // anyway", and the press is left as it is.
  private startShiftSelection(event: MouseEvent): void {
    if (event.button !== 0 || !event.shiftKey || this.term.hasSelection() || this.mouseTracking()) return;
    Object.defineProperty(event, 'shiftKey', { value: false });
  }

  private accelerate(event: WheelEvent): void {
    if (event.deltaY === 0) return;
    const now = event.timeStamp;
    const current = this.term.options.scrollSensitivity ?? WHEEL_MIN;
    const next = now - this.lastWheel < WHEEL_WINDOW_MS ? Math.min(WHEEL_MAX, current * WHEEL_FACTOR) : WHEEL_MIN;
    this.lastWheel = now;
    if (next !== current) this.term.options.scrollSensitivity = next;
  }
}
