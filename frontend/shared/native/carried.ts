// Which native commands this build carries. The desktop window asks once (`app_commands` names
// the ones whose work is not built yet), and any call answered "not available" marks its command
// too. Entry points ask `carries` and leave out what would only say "not available"; when the
// work of a command lands, its entry points appear on their own. Nothing is known missing on a
// page without the desktop window, so a plain browser and the demo show everything.

import { t } from '../locale';

// The one answer of a command whose work is not built, in each of the native error forms: a plain
// text, or a record with the code "unsupported" and that text as its message.
const NOT_CARRIED_TEXT = /^command `([a-z0-9_]+)` is not available in this build$/;

const missing = new Set<string>();
const listeners = new Set<() => void>();

function changed(): void {
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch (error) {
      console.error('[platform]', error);
    }
  }
}

export function carries(command: string): boolean {
  return !missing.has(command);
}

// Every one of `commands` is carried.
export function carriesAll(commands: readonly string[]): boolean {
  return commands.every(carries);
}

export function markNotCarried(commands: Iterable<string>): void {
  let added = false;
  for (const command of commands) {
    if (typeof command !== 'string' || command === '' || missing.has(command)) continue;
    missing.add(command);
    added = true;
  }
  if (added) changed();
}

// Called after every change of what is known missing; answers the function that stops it.
export function onCarriedChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The command an error says is not built, or null for every other error.
export function notCarriedCommand(error: unknown): string | null {
  let text: unknown = error;
  if (typeof error === 'object' && error !== null) {
    const { code, message } = error as { code?: unknown; message?: unknown };
    if (code !== 'unsupported') return null;
    text = message;
  }
  if (typeof text !== 'string') return null;
  return NOT_CARRIED_TEXT.exec(text)?.[1] ?? null;
}

// What a caller gets instead of the native side's own words: whoever shows a failure's message
// shows one of the catalogue.
export class NotCarriedError extends Error {
  override readonly name = 'NotCarriedError';
  readonly code = 'unsupported';
  constructor(
    readonly command: string,
    options: { cause: unknown },
  ) {
    super(t('shared.command.notCarried'), options);
  }
}

// Turns a "not available" answer into a NotCarriedError and remembers its command; other errors
// pass unchanged.
export function localizeNotCarried(error: unknown): unknown {
  const command = notCarriedCommand(error);
  if (command === null) return error;
  markNotCarried([command]);
  return new NotCarriedError(command, { cause: error });
}

// Reads the answer of `app_commands`: {missing: [names]}. Anything else tells nothing.
export function readMissingCommands(answer: unknown): string[] {
  if (typeof answer !== 'object' || answer === null) return [];
  const list = (answer as { missing?: unknown }).missing;
  return Array.isArray(list) ? list.filter((name): name is string => typeof name === 'string' && name !== '') : [];
}

let asked: Promise<void> | null = null;

// Asks once per page which commands are missing; every later call shares that answer. A failed
// question leaves everything carried.
export function loadCarried(ask: () => Promise<unknown>): Promise<void> {
  return (asked ??= ask().then(
    (answer) => markNotCarried(readMissingCommands(answer)),
    (error: unknown) => console.error('[platform]', error),
  ));
}
