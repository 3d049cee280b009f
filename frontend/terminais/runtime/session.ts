// The record of one terminal session: what it shows, the process it is bound to, its view lease,
// its activity, and the editor, explorer, browser and document-graph parts saved with it.

import type { PageChannel, ShellFlavor } from '../../shared/native';
import type { GitStatus, ListedEntry } from '../workspace/answers';
import type { TerminalSurface } from '../surface/surface';
import type { ViewLease } from './lease';
import type { Activity, AgentTurn } from './metrics';
import type { OutputStream } from './output';

export type SessionStatus = 'starting' | 'running' | 'disconnected' | 'exited' | 'error';

export interface Attention {
  kind: 'bell' | 'notify' | 'finished' | 'exited' | 'error';
  message: string;
  at: number;
}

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

// One listed folder of the explorer.
export interface ListingNode {
  entries: ListedEntry[];
  total: number;
  truncated: boolean;
  loading: boolean;
  error: string | null;
  loadedAt: number;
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

  // `restoreTabs` and `restoreActive` are the stored paths of the open tabs and of the active one,
  // kept until the session is first shown and its tabs reopen.
  editor: {
    tabs: EditorTab[];
    activeId: string | null;
    ratio: number | null;
    maximized: string | null;
    restoreTabs: string[];
    restoreActive: string | null;
  };
  // `nodes` (listed folders), `git` and `gitAt` belong to the explorer and are never stored.
  explorer: {
    root: string;
    expanded: Set<string>;
    followCwd: boolean;
    revision: number;
    nodes: Map<string, ListingNode>;
    git: GitStatus | null;
    gitAt: number;
  };
  browser: { restoreOpen: boolean; url: string };
  // `focusRequest` is a path the document graph should bring into view when it next can.
  docgraph: { restoreOpen: boolean; focusRequest?: { path: string; at: number } | null };
}
