// A native side and a terminal surface for the runtime outside a browser: the native side answers
// from a table and records every call; channels deliver what the test sends; the surface records
// what it was asked to draw and reports it drawn on the next microtask, as the emulator does.

import type { NativeLink } from '../../terminais/runtime/runtime';
import { TerminalRuntime } from '../../terminais/runtime/runtime';
import type { SurfaceEvents, TerminalSearch, TerminalSurface } from '../../terminais/surface/surface';
import type { StorageArea } from '../../terminais/runtime/store';

export type Answer = (args: Record<string, unknown>) => unknown;

export class MemoryStorage implements StorageArea {
  readonly items = new Map<string, string>();
  readonly writes: string[] = [];
  failReads = false;
  getItem(key: string): string | null {
    if (this.failReads) throw new DOMException('storage refused', 'SecurityError');
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.writes.push(key);
    this.items.set(key, value);
  }
}

export interface TestChannel {
  id: number;
  onmessage: ((message: unknown) => void) | null;
  disposed: boolean;
  dispose(): void;
  acknowledged: number[];
  acknowledge?(bytes: number): boolean;
}

export class FakeNative implements NativeLink {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  readonly channels: TestChannel[] = [];
  readonly listeners = new Map<string, (payload: unknown) => void>();
  private nextChannel = 1;
  // What the channels' own acknowledge answers; null: they have none, as on the phone.
  channelAcknowledges: boolean | null = null;
  constructor(readonly answers: Record<string, Answer> = {}) {}
  hasBridge = () => true;
  isNative = () => true;
  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const answer = this.answers[cmd];
    return (answer ? await answer(args) : null) as T;
  }
  async listen(event: string, handler: (payload: unknown) => void) {
    this.listeners.set(event, handler);
    return () => this.listeners.delete(event);
  }
  async createChannel(onmessage: (message: unknown) => void) {
    const channel: TestChannel = {
      id: this.nextChannel++,
      onmessage,
      disposed: false,
      dispose() {
        this.disposed = true;
      },
      acknowledged: [],
    };
    const answer = this.channelAcknowledges;
    if (answer !== null) {
      channel.acknowledge = (bytes) => {
        channel.acknowledged.push(bytes);
        return answer;
      };
    }
    this.channels.push(channel);
    return channel;
  }
  sent(cmd: string) {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }
}

export class RecordingSurface implements TerminalSurface {
  cols = 120;
  rows = 32;
  readonly element = null;
  readonly drawn: number[] = [];
  text = '';
  gpu = false;
  constructor(readonly events: SurfaceEvents) {}
  cursor() {
    return { row: 1, col: 1 };
  }
  write(data: Uint8Array | string, done?: () => void): void {
    if (typeof data === 'string') this.text += data;
    else {
      this.drawn.push(...data);
      this.text += new TextDecoder().decode(data);
    }
    if (done) queueMicrotask(done);
  }
  resize(cols: number, rows: number): void {
    this.cols = cols;
    this.rows = rows;
  }
  clear(): void {
    this.drawn.length = 0;
    this.text = '';
  }
  fitTo(): void {}
  proposeSize() {
    return { cols: this.cols, rows: this.rows };
  }
  focus(): void {}
  hasFocus() {
    return false;
  }
  paste(): void {}
  bracketedPaste() {
    return false;
  }
  mouseTracking() {
    return false;
  }
  scrollToBottom(): void {}
  mount(): void {}
  watchTail(listener: (tail: { detached: boolean; fresh: boolean }) => void) {
    listener({ detached: false, fresh: false });
    return () => {};
  }
  setGpu(on: boolean): void {
    this.gpu = on;
  }
  setTheme(): void {}
  setFontSize(): void {}
  selection() {
    return '';
  }
  setKeyHandler(): void {}
  readonly search: TerminalSearch = { findNext: () => false, findPrevious: () => false, clearDecorations: () => {} };
  dispose(): void {}
}

export function buildRuntime(native: FakeNative, storage: MemoryStorage = new MemoryStorage()) {
  const surfaces: RecordingSurface[] = [];
  const runtime = new TerminalRuntime({
    native,
    demo: false,
    storage,
    surfaces: (events) => {
      const surface = new RecordingSurface(events);
      surfaces.push(surface);
      return surface;
    },
  });
  return { runtime, surfaces, storage };
}

export const bytes = (count: number, from = 0) => Uint8Array.from({ length: count }, (_, index) => (from + index) % 251);

export async function settle(): Promise<void> {
  for (let round = 0; round < 10; round++) await Promise.resolve();
}
