// What the terminal runtime is built from and speaks with: the native side, the page's signals,
// the native records it reads, and the constants and small helpers its layers share.

import { t } from '../../shared/locale';
import type { PageChannel, ShellFlavor } from '../../shared/native';
import type { TimerApi } from './events';
import type { TerminalSize, TerminalView } from './lease';
import type { SurfaceFactory, TerminalSession } from './session';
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

export interface PageSignals {
  documentVisible(): boolean;
  windowFocused(): boolean;
}

export interface RuntimeOptions {
  native: NativeLink;
  surfaces: SurfaceFactory;
  demo: boolean;
  phone?: boolean;
  defaultShellFlavor?: () => ShellFlavor;
  timers?: TimerApi;
  storage?: StorageArea | null;
  now?: () => number;
  signals?: PageSignals;
  // The phone's bridge: whether it is connected now, and whether its desktop lets phones drive
  // terminals. Absent on the desktop page.
  bridge?: { connected(): boolean; terminalFeature(): boolean };
  pickFolder?: (options: { title: string; defaultPath?: string }) => Promise<string | null>;
  // The page's GPU renderer, as far as the surfaces learnt it.
  renderer?: () => { gpu: string; software: boolean };
  // Fills the demo sessions (demo mode only); kept apart so production code never loads them.
  demoStart?: (runtime: TerminalRuntime) => void | Promise<void>;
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

export type HandOff = 'terminal' | 'file' | 'close';

export const SAVE_DELAY_MS = 120;
export const SYNC_PERIOD_MS = 3000;
export const EXIT_CONFIRM_MS = 300;
export const REATTACH_DELAYS_MS = [500, 1000, 2000, 4000, 8000] as const;
export const DEFAULT_SIZE: TerminalSize = { cols: 120, rows: 32 };
export const FIT_DEBOUNCE_MS = 50;
export const ACTIVITY_EMIT_GAP_MS = 500;
export const IDLE_RECHECK_MS = 3100;
export const RESUME_POLL_MS = 100;
export const RESUME_QUIET_POLLS = 4;
export const RESUME_MAX_POLLS = 80;
export const MIN_HOST = { width: 40, height: 24 };
export const DIM = '\x1b[2m';
export const PLAIN = '\x1b[0m';

export function messageOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return error == null ? t('terminal.common.unknownError') : String(error);
}

export const clampSize = ({ cols, rows }: TerminalSize): TerminalSize => ({
  cols: Math.min(500, Math.max(2, Math.floor(cols))),
  rows: Math.min(300, Math.max(1, Math.floor(rows))),
});

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
