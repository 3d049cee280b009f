// The record of one terminal session and the terminal surface it draws into.

import type { PageChannel } from '../../shared/native';
import type { ShellFlavor } from '../../shared/native';
import type { Activity, AgentTurn } from './metrics';
import type { OutputStream } from './output';
import type { TerminalSize, ViewLease } from './lease';

export type SessionStatus = 'starting' | 'running' | 'disconnected' | 'exited' | 'error';

export interface Attention {
  kind: 'bell' | 'notify' | 'finished' | 'exited' | 'error';
  message: string;
  at: number;
}

// What the runtime needs of a terminal emulator. The page's surface draws with xterm; the unit
// tests give one that records what it was asked to draw.
export interface TerminalSurface {
  readonly cols: number;
  readonly rows: number;
  readonly element: HTMLElement | null;
  cursor(): { row: number; col: number };
  write(data: Uint8Array | string, done?: () => void): void;
  resize(cols: number, rows: number): void;
  clear(): void;
  fitTo(host: HTMLElement): void;
  proposeSize(host: HTMLElement): TerminalSize | null;
  focus(): void;
  hasFocus(): boolean;
  paste(text: string): void;
  bracketedPaste(): boolean;
  scrollToBottom(): void;
  mount(host: HTMLElement | null): void; // null parks it
  // Whether the view is scrolled up from the end, and whether output came while it was.
  watchTail(listener: (tail: { detached: boolean; fresh: boolean }) => void): () => void;
  setGpu(on: boolean): void;
  readonly gpu: boolean;
  dispose(): void;
}

export interface SurfaceEvents {
  data(text: string): void;
  binary(data: string): void;
  resized(cols: number, rows: number): void;
  bell(): void;
  notify(text: string): void;
  pointerDown(): void;
}

export type SurfaceFactory = (events: SurfaceEvents) => TerminalSurface;

// An editor tab as the runtime keeps it; the editor adds its own fields.
export interface EditorTab {
  id: string;
  kind: string;
  path?: string | null;
  name?: string;
  view?: { destroy?: () => void } | null;
  onDispose?: (() => void) | null;
  watchPath?: string | null;
  session?: TerminalSession | null;
  [field: string]: unknown;
}

export interface TerminalSession {
  id: string;
  cwd: string;
  name: string;
  customName: boolean;
  subtitle: string;
  color: string | null;
  pinned: boolean;
  createdAt: number;
  remoteOrder?: number;
  presentationRevision: number;
  publishedPresentation: string | null;
  presentationRequest: object | null;
  attention: Attention | null;

  surface: TerminalSurface;
  host: HTMLElement | null;

  ptyId: number | null;
  pid: number | null;
  shellFlavor: ShellFlavor;
  identityEpoch: number;
  status: SessionStatus;
  exitCode: number | null;
  signal: string | null;
  early: boolean;
  error: string | null;
  spawning: boolean;
  spawnToken: object | null;
  outputChannel: PageChannel | null;
  channelId: number | null;
  reattachAttempt: number;
  reattachTimer: unknown;
  output: OutputStream;
  ptyAliveEpoch: number;
  saved: unknown;
  restoring: Promise<unknown> | null;
  reopening: boolean;
  lastWrite: Promise<boolean> | null;
  closed: boolean;

  viewport: ViewLease | null;
  applyingView: boolean;
  fitTimer: unknown;

  activity: Activity | null;
  metricsAt: number;
  agentTurn: AgentTurn | null;
  outputAgeMs: number | null;
  evidenceSince: number | null;
  lastOutputAt: number;
  activityTimer: unknown;
  idleTimer: unknown;
  jobStartedAt: number | null;
  jobLabel: string | null;

  editor: { tabs: EditorTab[]; activeId: string | null; ratio: number | null; maximized: string | null; restoreTabs: string[] };
  explorer: { root: string; expanded: Set<string>; followCwd: boolean; revision: number };
  browser: { restoreOpen: boolean; url: string };
  docgraph: { restoreOpen: boolean };
}
