import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ScanScheduler, makeBootId } from '../../docgraph/scheduler';
import { settle } from '../terminais/harness';

// Layouts of hundreds of folders take their time on a loaded machine; nothing here is timed.
vi.setConfig({ testTimeout: 60000 });

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// A scheduler whose scans wait for the test; every start, answer and failure is recorded with the
// fake clock's time.
function scheduler() {
  const calls: { token: string; root: string; at: number; resolve(value: unknown): void; reject(error: unknown): void }[] = [];
  const cancels: string[] = [];
  const starts: { token: string; at: number }[] = [];
  const results: { result: unknown; token: string }[] = [];
  const errors: unknown[] = [];
  const indexer = new ScanScheduler({
    key: 'sess',
    bootId: 'boot',
    scan: (_key, token, root) => new Promise((resolve, reject) => calls.push({ token, root, at: Date.now(), resolve, reject })),
    cancel: async (_key, token) => {
      cancels.push(token);
      throw new Error('the cancel failed, which changes nothing');
    },
    onStart: ({ token }) => starts.push({ token, at: Date.now() }),
    onResult: (result, { token }) => results.push({ result, token }),
    onError: (error) => errors.push(error),
    timers: { setTimeout: (callback, ms) => setTimeout(callback, ms), clearTimeout: (handle) => clearTimeout(handle as never), now: () => Date.now() },
  });
  return { indexer, calls, cancels, starts, results, errors };
}

describe('scan scheduling', () => {
  it('a_burst_of_requests_scans_every_two_seconds', async () => {
    const { indexer, calls, starts } = scheduler();
    indexer.request('/p');
    await settle();
    calls[0]!.resolve({ root: '/p' });
    await settle();
    const t0 = Date.now();
    // Every scan answers as soon as it is asked, so only the debounce paces them.
    const answering = setInterval(() => calls.at(-1)?.resolve({ root: '/p' }), 1);
    indexer.request('/p');
    const requests = setInterval(() => indexer.request('/p'), 100);
    await vi.advanceTimersByTimeAsync(4900);
    clearInterval(requests);
    await vi.advanceTimersByTimeAsync(3000);
    clearInterval(answering);
    // Each scan comes 2 s after the first request of its burst (a timer due in the same
    // millisecond as a request may run one millisecond later), the last one 350 ms after the
    // last request.
    const offsets = starts.slice(1).map((start) => start.at - t0);
    expect(offsets).toHaveLength(3);
    [2000, 4100, 5250].forEach((expected, index) => expect(offsets[index]! - expected).toBeGreaterThanOrEqual(0));
    [2000, 4100, 5250].forEach((expected, index) => expect(offsets[index]! - expected).toBeLessThanOrEqual(1));
  });

  it('a_single_request_scans_after_the_debounce', async () => {
    const { indexer, calls, starts } = scheduler();
    indexer.request('/p');
    await settle();
    calls[0]!.resolve({ root: '/p' });
    await settle();
    const t0 = Date.now();
    indexer.request('/p');
    await vi.advanceTimersByTimeAsync(349);
    expect(starts).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(starts.slice(1).map((start) => start.at - t0)).toEqual([350]);
  });

  it('the_scan_call_runs_after_the_caller_returned_with_its_token', async () => {
    const { indexer, calls, starts } = scheduler();
    indexer.request('/p');
    expect(starts.map((start) => start.token)).toEqual(['boot:sess:1']);
    expect(calls).toHaveLength(0);
    await settle();
    expect(calls.map((call) => [call.token, call.root])).toEqual([['boot:sess:1', '/p']]);
  });

  it('a_new_root_cancels_the_running_scan_and_its_late_answer_is_dropped', async () => {
    const { indexer, calls, cancels, results } = scheduler();
    indexer.request('/a');
    await settle();
    indexer.request('/b');
    expect(indexer.state()).toMatchObject({ root: '/b', inFlight: true });
    await settle();
    expect(cancels).toEqual(['boot:sess:1']);
    expect(calls.map((call) => call.root)).toEqual(['/a', '/b']);
    // The old scan answers late, even with the new root in its answer.
    calls[0]!.resolve({ root: '/b', late: true });
    await settle();
    expect(results).toEqual([]);
    calls[1]!.resolve({ root: '/b' });
    await settle();
    expect(results.map((entry) => entry.token)).toEqual(['boot:sess:2']);
  });

  it('requests_during_a_scan_collapse_into_one_more_scan', async () => {
    const { indexer, calls, starts } = scheduler();
    indexer.request('/p');
    indexer.request('/p', { immediate: true });
    indexer.request('/p', { immediate: true });
    await settle();
    expect(starts).toHaveLength(1);
    calls[0]!.resolve({ root: '/p' });
    await settle();
    expect(starts).toHaveLength(2);
    calls[1]!.resolve({ root: '/p' });
    await settle();
    await vi.advanceTimersByTimeAsync(5000);
    expect(starts).toHaveLength(2);
  });

  it.each([
    ['a cancelled scan', { code: 'cancelled' }, 0],
    ['a failed scan', { code: 'denied', message: 'sem permissão' }, 1],
  ])('failures_reach_the_engine_except_cancellations: %s', async (_case, failure, reported) => {
    const { indexer, calls, errors, starts } = scheduler();
    indexer.request('/p');
    indexer.request('/p', { immediate: true });
    await settle();
    calls[0]!.reject(failure);
    await settle();
    expect(errors).toHaveLength(reported);
    // The queued scan still runs after a failure.
    expect(starts).toHaveLength(2);
  });

  it('answers_for_another_root_or_after_dispose_are_dropped', async () => {
    const { indexer, calls, results } = scheduler();
    indexer.request('/p');
    await settle();
    calls[0]!.resolve({ root: '/elsewhere' });
    await settle();
    indexer.request('/p', { immediate: true });
    await settle();
    indexer.dispose();
    calls[1]!.resolve({ root: '/p' });
    await settle();
    indexer.request('/q');
    expect(results).toEqual([]);
    expect(indexer.state()).toEqual({ root: null, inFlight: false, queued: false, pending: false, started: 2 });
  });

  it('boot_ids_differ_per_call_and_are_base_36', () => {
    const first = makeBootId(1_700_000_000_000, () => 0.5);
    const second = makeBootId(1_700_000_000_000, () => 0.5);
    expect(first).not.toBe(second);
    expect(first).toMatch(/^[0-9a-z]+$/);
  });
});
