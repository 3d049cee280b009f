// What a self-test run records: each step with its verdict, detail and duration, the diagnostics
// gathered beside the steps, and the result written at the end. The window globals let a driver
// outside the page follow the run and read its verdict.

import type { StateEntry, ReserveRecord } from './network';
import type { CursorCounts, EventLoopLag } from './probes';

export interface SelftestStep {
  name: string;
  ok: boolean;
  detail: string;
  // Absent on a failure of the script outside any step.
  ms?: number;
}

export interface SelftestDiagnostics {
  network: { states: StateEntry[]; startedAt: number; reserve: ReserveRecord | null };
  cursor: CursorCounts;
  renderer: unknown;
  eventLoopLag: EventLoopLag;
  qrError?: string;
}

export interface SelftestResult {
  ok: boolean;
  platform: string;
  shellFlavor: string | null;
  startedAt: string;
  finishedAt: string;
  results: SelftestStep[];
  diagnostics: SelftestDiagnostics;
}

export interface SelftestProgress {
  step: string;
  stepStartedAt: string;
  results: SelftestStep[];
  diagnostics: SelftestDiagnostics;
}

export interface SelftestWindow {
  __QUENDA_SELFTEST_PROGRESS__?: SelftestProgress;
  __QUENDA_SELFTEST_RUNNING__?: boolean;
  __QUENDA_SELFTEST_RESULT__?: SelftestResult;
}

// The name a failure of the script itself is recorded under.
export const SCRIPT_STEP = 'roteiro';

export const messageOf = (error: unknown): string => (error instanceof Error ? error.message : String(error));

export class SelftestRecord {
  readonly progress: SelftestProgress;

  constructor(
    readonly startedAtMs: number,
    private readonly now: () => number = Date.now,
  ) {
    this.progress = {
      step: '',
      stepStartedAt: new Date(startedAtMs).toISOString(),
      results: [],
      diagnostics: {
        network: { states: [], startedAt: startedAtMs, reserve: null },
        cursor: { queries: 0, replies: 0 },
        renderer: null,
        eventLoopLag: { maxMs: 0 },
      },
    };
  }

  get results(): SelftestStep[] {
    return this.progress.results;
  }

  get diagnostics(): SelftestDiagnostics {
    return this.progress.diagnostics;
  }

  // Publishes the part of the script now running.
  enter(name: string): void {
    this.progress.step = name;
    this.progress.stepStartedAt = new Date(this.now()).toISOString();
  }

  // Runs one step: its summary or its failure becomes its detail. A failed step never stops the
  // script.
  async step(name: string, body: () => Promise<string> | string): Promise<boolean> {
    this.enter(name);
    const started = this.now();
    let ok = true;
    let detail: string;
    try {
      detail = await body();
    } catch (error) {
      ok = false;
      detail = messageOf(error);
    }
    this.results.push({ name, ok, detail, ms: this.now() - started });
    return ok;
  }

  scriptFailed(error: unknown): void {
    this.results.push({ name: SCRIPT_STEP, ok: false, detail: messageOf(error) });
  }

  // Passing needs at least one step, and every one of them passed.
  result(fields: { platform: string; shellFlavor: string | null; startedAt: string; finishedAt: string }): SelftestResult {
    const ok = this.results.length > 0 && this.results.every((step) => step.ok);
    return { ok, ...fields, results: this.results, diagnostics: this.diagnostics };
  }
}

// The result file: two-space JSON with a final line end.
export const resultFileText = (result: SelftestResult): string => `${JSON.stringify(result, null, 2)}\n`;
