// A session's terminal drawn by xterm: created once with the session, opened into the parking
// element, moved into the view's host while shown. Only the shown terminal gets the WebGL
// renderer; a lost drawing context drops it and the terminal keeps drawing with the default one.

import '@xterm/xterm/css/xterm.css';
import { Terminal, type IDisposable } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';
import { openExternal } from '../../shared/native';
import type { TerminalSize } from '../runtime/lease';
import type { SurfaceEvents, TerminalSurface } from '../runtime/session';
import { readRendererOnce } from './gpu';
import { bridgeEmulatorStyles } from './nonce';
import { parkingElement } from './parking';
import { FALLBACK_FONT, cssToken, terminalTheme } from './theme';

const WHEEL_WINDOW_MS = 180;
const WHEEL_FACTOR = 1.28;
const WHEEL_MIN = 2;
const WHEEL_MAX = 8;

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
  readonly search = new SearchAddon();
  private readonly fitAddon = new FitAddon();
  private webgl: WebglAddon | null = null;
  private readonly subscriptions: IDisposable[] = [];
  private lastWheel = 0;
  private disposed = false;

  constructor(events: SurfaceEvents, settings: SurfaceSettings) {
    bridgeEmulatorStyles();
    this.term = new Terminal({
      cols: 120,
      rows: 32,
      fontFamily: cssToken('--mac-font-mono', FALLBACK_FONT),
      fontSize: settings.fontSize,
      lineHeight: 1.15,
      fontWeight: '400',
      fontWeightBold: '600',
      scrollback: 8000,
      scrollSensitivity: WHEEL_MIN,
      cursorBlink: true,
      macOptionIsMeta: false,
      allowProposedApi: true,
      theme: terminalTheme(),
    });
    this.term.loadAddon(this.fitAddon);
    this.term.loadAddon(this.search);
    this.term.loadAddon(new WebLinksAddon((_event, uri) => void openExternal(uri).catch(() => {})));
    this.subscriptions.push(
      this.term.onData((text) => events.data(text)),
      this.term.onBinary((data) => events.binary(data)),
      this.term.onResize(({ cols, rows }) => events.resized(cols, rows)),
      this.term.onBell(() => events.bell()),
      this.term.parser.registerOscHandler(9, (payload) => {
        events.notify(notificationText(payload));
        return true;
      }),
      this.term.parser.registerOscHandler(777, (payload) => {
        events.notify(notificationText(payload));
        return true;
      }),
    );
    this.term.open(parkingElement());
    const element = this.term.element!;
    element.addEventListener('pointerdown', () => events.pointerDown());
    element.addEventListener('wheel', (event) => this.accelerate(event), { passive: true, capture: true });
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
    if (cols !== this.term.cols || rows !== this.term.rows) this.term.resize(cols, rows);
  }

  clear(): void {
    this.term.reset();
  }

  fitTo(host: HTMLElement): void {
    this.fitAddon.fit();
    const screen = this.term.element?.querySelector<HTMLElement>('.xterm-screen');
    if (!screen) return;
    const padding = parseFloat(getComputedStyle(host).paddingBottom) || 0;
    const limit = host.getBoundingClientRect().bottom - padding;
    if (screen.getBoundingClientRect().bottom > limit + 1 && this.term.rows > 2) this.term.resize(this.term.cols, this.term.rows - 1);
  }

  proposeSize(): TerminalSize | null {
    const size = this.fitAddon.proposeDimensions();
    return size && Number.isFinite(size.cols) && Number.isFinite(size.rows) ? { cols: size.cols, rows: size.rows } : null;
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

  scrollToBottom(): void {
    this.term.scrollToBottom();
  }

  mount(host: HTMLElement | null): void {
    const element = this.term.element;
    const target = host ?? parkingElement();
    if (element && element.parentElement !== target) target.appendChild(element);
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
    const scroll = this.term.onScroll(() => check(false));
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

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.dropGpu();
    for (const subscription of this.subscriptions.splice(0)) subscription.dispose();
    this.term.dispose();
  }

  private dropGpu(): void {
    const addon = this.webgl;
    this.webgl = null;
    if (!addon) return;
    try {
      addon.dispose();
    } catch {
      // A renderer whose context is already gone may fail to clean up; it is dropped either way.
    }
    // The default renderer takes over; draw the whole screen again so nothing is left blank.
    this.term.refresh(0, this.term.rows - 1);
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
