// What every step of the self-test works with, made by the script's opening, and the helpers the
// steps share.

import type { Terminal } from '@xterm/xterm';
import type { PlatformInfo, ShellFlavor } from '../../shared/native';
import type { TerminalRuntime } from '../../terminais/runtime';
import type { StatusObserver } from './network';
import type { CursorCounts } from './probes';
import type { SelftestRecord } from './record';

export interface SelftestRun {
  record: SelftestRecord;
  runtime: TerminalRuntime;
  platform: PlatformInfo;
  root: string;
  sessionId: string;
  flavor: ShellFlavor;
  emulator: Terminal;
  cursor: CursorCounts;
  network: StatusObserver;
}

export type Json = Record<string, unknown>;
export const isRecord = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);

export const fail = (message: string): never => {
  throw new Error(message);
};
