// The self-test script: it prepares a run folder and a terminal in it, runs the steps against the
// real page, and always ends the same way, with the result written, the verdict in the title and
// the program asked to quit.

import { invoke, joinPath, platform, type ShellFlavor } from '../../shared/native';
import { FilesApi } from '../../terminais/workspace';
import { terminalRuntime, type TerminalRuntime } from '../../terminais/runtime';
import { XtermSurface } from '../../terminais/surface/xterm-surface';
import { FIXTURE_FILES, FIXTURE_FOLDERS, QUIT_DELAY_MS, SESSION_NAME, SETTLE_MS, TERMINAL_WAIT_MS, VISIBLE_WAIT_MS } from './constants';
import { StatusObserver } from './network';
import { countCursorReports, probeEventLoop } from './probes';
import { resultFileText, SCRIPT_STEP, SelftestRecord, type SelftestWindow } from './record';
import { screenElement, treeRow } from './elements';
import type { SelftestRun } from './run';
import { STEPS } from './steps';
import { sleep, waitFor } from './wait';

interface RunPaths {
  root: string;
  output: string;
}

function readPaths(answer: unknown): RunPaths {
  const paths = (typeof answer === 'object' && answer !== null ? answer : {}) as Partial<Record<keyof RunPaths, unknown>>;
  if (typeof paths.root !== 'string' || paths.root === '' || typeof paths.output !== 'string' || paths.output === '') {
    throw new Error('app_selftest_paths devolveu um contrato incompleto');
  }
  return { root: paths.root, output: paths.output };
}

// What the opening made, kept for the finish even when the opening failed halfway.
interface Made {
  paths?: RunPaths;
  runtime?: TerminalRuntime;
  sessionId?: string;
  flavor?: ShellFlavor;
  stops: (() => void)[];
}

async function writeFixture(root: string): Promise<void> {
  for (const folder of FIXTURE_FOLDERS) await FilesApi.createDir(joinPath(root, folder));
  for (const [name, content] of FIXTURE_FILES) await FilesApi.writeText(joinPath(root, name), content);
}

// Items that every step needs; a failure here ends the script.
async function open(record: SelftestRecord, made: Made, network: StatusObserver): Promise<SelftestRun> {
  await waitFor('o documento ficar visível', () => document.visibilityState === 'visible', VISIBLE_WAIT_MS);
  const paths = readPaths(await invoke('app_selftest_paths'));
  made.paths = paths;
  await writeFixture(paths.root);

  const runtime = terminalRuntime();
  made.runtime = runtime;
  await runtime.hydrate();
  const sessionId = await runtime.openSession(paths.root, { name: SESSION_NAME });
  if (!sessionId) throw new Error('openSession não devolveu identificador');
  made.sessionId = sessionId;
  const session = await waitFor('o shell abrir', () => {
    const current = runtime.getSession(sessionId);
    return current?.status === 'running' ? current : null;
  });
  runtime.selectSession(sessionId);
  made.flavor = session.shellFlavor;
  if (!(session.surface instanceof XtermSurface)) throw new Error('o terminal do autoteste não é desenhado pelo xterm');
  const emulator = session.surface.term;
  const cursor = record.diagnostics.cursor;
  made.stops.push(countCursorReports(emulator, cursor));

  record.enter('abertura');
  await waitFor('a árvore listar a pasta destino', () => {
    if (treeRow('destino')) return true;
    document.querySelector<HTMLElement>('.terminais-edge--right')?.click();
    return false;
  });
  await waitFor('o terminal montar', () => screenElement(runtime.getSession(sessionId)), TERMINAL_WAIT_MS);
  record.diagnostics.renderer = runtime.terminalRenderer();
  made.stops.push(probeEventLoop(record.diagnostics.eventLoopLag));
  return { record, runtime, platform: platform(), root: paths.root, sessionId, flavor: session.shellFlavor, emulator, cursor, network };
}

async function finish(record: SelftestRecord, made: Made, network: StatusObserver, startedAt: string): Promise<void> {
  network.stop();
  for (const stop of made.stops) stop();
  if (made.runtime && made.sessionId) {
    await made.runtime.closeSession(made.sessionId).catch(() => false);
    await sleep(SETTLE_MS);
  }
  const result = record.result({ platform: platform().os, shellFlavor: made.flavor ?? null, startedAt, finishedAt: new Date().toISOString() });
  (window as SelftestWindow).__QUENDA_SELFTEST_RESULT__ = result;
  if (made.paths) await FilesApi.writeText(made.paths.output, resultFileText(result)).catch(() => undefined);
  document.title = result.ok ? 'SELFTEST PASS' : 'SELFTEST FAIL';
  await sleep(QUIT_DELAY_MS);
  await invoke('app_request_quit').catch(() => undefined);
}

// Runs the script once per page, however often the module runs.
export async function runSelftest(record: SelftestRecord, network: StatusObserver): Promise<void> {
  const page = window as SelftestWindow;
  if (page.__QUENDA_SELFTEST_RUNNING__) return;
  page.__QUENDA_SELFTEST_RUNNING__ = true;
  const startedAt = new Date(record.startedAtMs).toISOString();
  const made: Made = { stops: [] };
  // Until the opening's own part, a driver that finds the run hung sees it in the script itself.
  record.enter(SCRIPT_STEP);
  try {
    const run = await open(record, made, network);
    for (const [name, body] of STEPS) await record.step(name, () => body(run));
  } catch (error) {
    record.scriptFailed(error);
  } finally {
    await finish(record, made, network, startedAt);
  }
}
