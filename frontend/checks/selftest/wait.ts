// Waiting for the page: a condition polled until it holds, or a failure that names what never
// came.

import { DEFAULT_WAIT_MS, POLL_MS } from './constants';

export const sleep = (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms));

export class WaitTimeout extends Error {
  constructor(what: string) {
    super(`Tempo excedido ao aguardar ${what}`);
    this.name = 'WaitTimeout';
  }
}

// Answers the condition's first truthy value; a condition that throws ends the wait with its error.
export async function waitFor<T>(what: string, condition: () => T | Promise<T>, limitMs = DEFAULT_WAIT_MS, pollMs = POLL_MS): Promise<NonNullable<T>> {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = await condition();
    if (value) return value as NonNullable<T>;
    if (Date.now() >= until) throw new WaitTimeout(what);
    await sleep(pollMs);
  }
}

// Like waitFor, but a time-out only ends the wait.
export async function waitQuietly(condition: () => unknown, limitMs: number): Promise<void> {
  await waitFor('', condition, limitMs).catch(() => undefined);
}
