// What the terminal runtime is built from and speaks with: the native side, the page's signals,
// the native records it reads, and the small helpers its parts share.

import type { PageChannel, ShellFlavor } from '../../shared/native';
import type { SurfaceFactory, TerminalSize } from '../surface/surface';
import type { SessionEvent, TimerApi } from './events';
import type { TerminalView } from './lease';
import type { TerminalSession } from './session';
import type { TerminalRuntime } from './runtime';
import type { StorageArea } from './store';

export type Unlisten = () => void;

// The native side as the runtime reaches it; the page's call layer in production.
export interface NativeLink {
  hasBridge(): boolean;
  isNative(): boolean;
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  createChannel(onmessage: (message: unknown) => void): Promise<PageChannel | null>;
}

// Read at the moment they matter, never kept: the page's visibility and focus change under them.
export interface PageSignals {
  documentVisible(): boolean;
  windowFocused(): boolean;
}

// The phone's bridge: whether it is connected now or still connecting, and whether its desktop
// lets phones drive terminals.
export interface BridgeState {
  connected(): boolean;
  connecting(): boolean;
  terminalFeature(): boolean;
}

export interface RuntimeOptions {
  native: NativeLink;
  surfaces: SurfaceFactory;
  // Waited for before hydration makes the first sessions, where their terminals should be drawn
  // by the emulator from the start rather than wait for it.
  surfacesReady?: () => Promise<unknown>;
  demo: boolean;
  phone?: boolean;
  defaultShellFlavor?: () => ShellFlavor;
  timers?: TimerApi;
  storage?: StorageArea | null;
  now?: () => number;
  signals?: PageSignals;
  // Absent on the desktop page.
  bridge?: BridgeState;
  pickFolder?: (options: { title: string; defaultPath?: string }) => Promise<string | null>;
  // The page's GPU renderer, as far as the surfaces learnt it.
  renderer?: () => { gpu: string; software: boolean };
  // Fills the demo sessions (demo mode only); kept apart so production code never loads them.
  demoStart?: (runtime: TerminalRuntime) => void | Promise<void>;
}

// What every part of the runtime is given: the page it runs on and how it reaches the native side.
export interface RuntimeContext {
  readonly native: NativeLink;
  readonly timers: TimerApi;
  readonly now: () => number;
  readonly signals: PageSignals;
  readonly demo: boolean;
  readonly phone: boolean;
  readonly bridge: BridgeState | undefined;
  readonly emit: (event: SessionEvent) => void;
}

export interface TerminalInfo {
  id: number;
  tag?: string | null;
  cwd?: string;
  shell?: string;
  shellFlavor?: ShellFlavor;
  pid?: number | null;
  alive?: boolean;
  exitCode?: number | null;
  cols?: number;
  rows?: number;
  view?: TerminalView;
  presentation?: { name?: unknown; subtitle?: unknown; color?: unknown; pinned?: unknown; order?: unknown; revision?: unknown };
}

export interface SavedRecord {
  tag: string;
  cwd: string;
  cols: number;
  rows: number;
  updatedAtMs: number;
  historyBytes: number;
  resume: { agent: string; sessionId: string; command: string } | null;
}

export interface BrowserHooks {
  sessionClosed?: (session: TerminalSession) => void;
  directoryChanged?: (session: TerminalSession) => void;
  visibility?: (visible: boolean) => void;
}

export interface DocgraphHooks {
  sessionClosed?: (session: TerminalSession) => void;
}

// The runtime's own lines in a terminal are dim.
export const DIM = '\x1b[2m';
export const PLAIN = '\x1b[0m';

export const clampSize = ({ cols, rows }: TerminalSize): TerminalSize => ({
  cols: Math.min(500, Math.max(2, Math.floor(cols))),
  rows: Math.min(300, Math.max(1, Math.floor(rows))),
});
