// The page's side of the reader worker: one worker, started on the first sheet, table or Word
// document, given one job at a time in order. A job that runs past its time limit ends the
// worker (the next job starts a new one) and fails with a clear message.

import { t } from '../../../shared/locale';
import type { Grid } from './grid';

export type ReaderJob =
  | { id: number; type: 'sheet'; bytes: Uint8Array }
  | { id: number; type: 'csv'; text: string; tsv: boolean; name: string }
  | { id: number; type: 'docx'; bytes: Uint8Array };

export type ReaderAnswer =
  | { id: number; ok: true; grids: Grid[] }
  | { id: number; ok: true; html: string; messages: number }
  | { id: number; ok: false; message: string };

type JobInput = ReaderJob extends infer J ? (J extends ReaderJob ? Omit<J, 'id'> : never) : never;

export const READER_TIME_LIMIT_MS = 60_000;

let worker: Worker | null = null;
let next = 0;
const waiting = new Map<number, { resolve: (answer: ReaderAnswer) => void; reject: (error: Error) => void; timer: number }>();

function failAll(error: Error): void {
  for (const [id, job] of waiting) {
    window.clearTimeout(job.timer);
    waiting.delete(id);
    job.reject(error);
  }
}

function readerWorker(): Worker {
  if (worker) return worker;
  const started = new Worker(new URL('./reader.worker.ts', import.meta.url), { type: 'module' });
  started.onmessage = (event: MessageEvent<ReaderAnswer>) => {
    const job = waiting.get(event.data.id);
    if (!job) return;
    waiting.delete(event.data.id);
    window.clearTimeout(job.timer);
    job.resolve(event.data);
  };
  started.onerror = (event) => {
    event.preventDefault();
    stop();
    failAll(new Error(t('terminal.editor.readerFailed')));
  };
  worker = started;
  return started;
}

function stop(): void {
  worker?.terminate();
  worker = null;
}

function ask(job: JobInput, transfer: Transferable[] = []): Promise<ReaderAnswer> {
  const id = ++next;
  return new Promise((resolve, reject) => {
    const timer = window.setTimeout(() => {
      waiting.delete(id);
      stop();
      failAll(new Error(t('terminal.editor.readerFailed')));
      reject(new Error(t('terminal.editor.readerTimeout')));
    }, READER_TIME_LIMIT_MS);
    waiting.set(id, { resolve, reject, timer });
    readerWorker().postMessage({ ...job, id }, transfer);
  });
}

function answered<T>(answer: ReaderAnswer, pick: (answer: Extract<ReaderAnswer, { ok: true }>) => T | undefined): T {
  if (!answer.ok) throw new Error(answer.message);
  const value = pick(answer);
  if (value === undefined) throw new Error(t('terminal.editor.readerFailed'));
  return value;
}

export async function readSheets(bytes: Uint8Array): Promise<Grid[]> {
  return answered(await ask({ type: 'sheet', bytes }, [bytes.buffer]), (answer) => ('grids' in answer ? answer.grids : undefined));
}

export async function readCsv(text: string, name: string): Promise<Grid[]> {
  const tsv = name.toLowerCase().endsWith('.tsv');
  return answered(await ask({ type: 'csv', text, tsv, name }), (answer) => ('grids' in answer ? answer.grids : undefined));
}

export async function convertDocx(bytes: Uint8Array): Promise<{ html: string; messages: number }> {
  return answered(await ask({ type: 'docx', bytes }, [bytes.buffer]), (answer) => ('html' in answer ? { html: answer.html, messages: answer.messages } : undefined));
}
