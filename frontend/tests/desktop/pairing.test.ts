import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createTunnelClient } from '../../desktop/network/client';
import { createPairingWindow, formatCountdown, instantMs, rotationOf, type PairingWindow } from '../../desktop/network/pairing';

const START = Date.parse('2025-03-10T12:00:00Z');
const READY = { state: 'ready', direct: { state: 'listening', port: 4740 } };

interface Begin {
  at: number; // seconds after the start
  ttl: number;
  pairId: string;
}

// A tunnel program behind `tunnel_call` that hands out numbered codes; `expiresAt` and the
// answer's timing can be changed per test.
function tunnel(options: { expiresAt?: (ttl: number) => unknown; beginFails?: boolean; hold?: boolean } = {}) {
  const begins: Begin[] = [];
  const cancels: string[] = [];
  const held: (() => void)[] = [];
  let handler: ((payload: unknown) => void) | undefined;
  let status: unknown = READY;
  const client = createTunnelClient({
    native: true,
    demo: null,
    async invoke(command, args = {}) {
      if (command !== 'tunnel_call') return { network: {} };
      const { command: method, args: methodArgs } = args as { command: string; args: Record<string, unknown> };
      if (method === 'net.start') return status;
      if (method === 'pair.cancel') cancels.push(String(methodArgs.pairId));
      if (method !== 'pair.begin') return {};
      if (options.beginFails) throw { code: 'net_not_ready', message: 'raw', retryable: true };
      const ttl = methodArgs.ttlSeconds as number;
      const pairId = `p_${begins.length + 1}`;
      begins.push({ at: (Date.now() - START) / 1000, ttl, pairId });
      const answer = {
        pairId,
        payload: `QUENDA2.secret-${pairId}`,
        expiresAt: options.expiresAt ? options.expiresAt(ttl) : Math.floor(Date.now() / 1000) + ttl,
        rotateAfterSeconds: 90,
      };
      if (!options.hold) return answer;
      return new Promise((resolve) => held.push(() => resolve(answer)));
    },
    async listen(_event, handle) {
      handler = handle;
      return () => {};
    },
  });
  return {
    client,
    begins,
    cancels,
    releaseHeld: () => held.splice(0).forEach((release) => release()),
    emit: (event: string, data: unknown) => handler?.({ event, data }),
    setStatus(next: unknown) {
      status = next;
      handler?.({ event: 'net.state', data: next });
    },
  };
}

describe('pairing window', () => {
  let pairing: PairingWindow | undefined;
  beforeEach(() => {
    vi.useFakeTimers({ now: START });
  });
  afterEach(() => {
    pairing?.dispose();
    pairing = undefined;
    vi.useRealTimers();
  });

  async function openWindow(side: ReturnType<typeof tunnel>) {
    await side.client.start();
    pairing = createPairingWindow(side.client);
    pairing.setOpen(true);
    await vi.advanceTimersByTimeAsync(0);
    return pairing;
  }

  it('window_asks_for_codes_past_its_ten_minutes', async () => {
    const side = tunnel();
    const window = await openWindow(side);
    expect(window.view().countdown).toEqual({ rotationSeconds: 90, expirySeconds: 600 });
    await vi.advanceTimersByTimeAsync(599_000);
    expect(side.begins.map((begin) => [begin.at, begin.ttl])).toEqual([
      [0, 600],
      [90, 510],
      [180, 420],
      [270, 330],
      [360, 240],
      [450, 150],
      [540, 60],
    ]);
    expect(window.view().phase).toBe('ready');
    expect(window.view().countdown.expirySeconds).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(window.view().phase).toBe('expired');
    expect(window.payload()).toBeNull();
    await vi.advanceTimersByTimeAsync(300_000);
    expect(side.begins).toHaveLength(7);
    // Each code was given up before the next one was asked for.
    expect(side.cancels).toEqual(['p_1', 'p_2', 'p_3', 'p_4', 'p_5', 'p_6']);
  });

  it.each([
    { name: 'zero', expiresAt: () => 0 },
    { name: 'missing', expiresAt: () => undefined },
    { name: 'not a date', expiresAt: () => 'soon' },
  ])('window_without_a_deadline_never_ends: $name', async ({ expiresAt }) => {
    const side = tunnel({ expiresAt });
    const window = await openWindow(side);
    expect(window.view().countdown.expirySeconds).toBe(600);
    await vi.advanceTimersByTimeAsync(599_000);
    expect(window.view().phase).toBe('ready');
    await vi.advanceTimersByTimeAsync(1000);
    expect(window.view().phase).toBe('expired');
    expect(side.begins.at(-1)?.ttl).toBe(60);
  });

  it('later_code_moves_the_window_deadline', async () => {
    // Every code claims a fresh ten minutes; the window still ends ten minutes after the first.
    const side = tunnel({ expiresAt: () => Math.floor(Date.now() / 1000) + 600 });
    const window = await openWindow(side);
    await vi.advanceTimersByTimeAsync(95_000);
    expect(side.begins).toHaveLength(2);
    expect(window.view().countdown.expirySeconds).toBe(505);
  });

  it('countdown_reads_wrong_between_ticks', async () => {
    const side = tunnel();
    const window = await openWindow(side);
    await vi.advanceTimersByTimeAsync(250);
    expect(window.view().countdown).toEqual({ rotationSeconds: 90, expirySeconds: 600 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(window.view().countdown).toEqual({ rotationSeconds: 89, expirySeconds: 599 });
    expect([formatCountdown(89), formatCountdown(599), formatCountdown(5), formatCountdown(-3)]).toEqual(['1:29', '9:59', '0:05', '0:00']);
  });

  it('older_code_shows_the_approval_request', async () => {
    const side = tunnel();
    const window = await openWindow(side);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(window.view().pairId).toBe('p_2');
    side.emit('pair.requested', { pairId: 'p_1', code: '1111', device: { name: 'Velho' } });
    expect(window.view().event).toBeNull();
    side.emit('pair.requested', { pairId: 'p_2', code: '2222', device: { name: 'Novo' } });
    expect(window.view().event).toMatchObject({ event: 'pair.requested', data: { code: '2222' } });
  });

  it('rotation_replaces_the_success_view', async () => {
    const side = tunnel();
    const window = await openWindow(side);
    await vi.advanceTimersByTimeAsync(30_000);
    side.emit('pair.completed', { pairId: 'p_1', device: { id: 'd1', name: 'Pixel' }, transport: 'direct' });
    expect(window.view().completed).toBe(true);
    expect(window.payload()).toBeNull();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(side.begins).toHaveLength(1);
    expect(window.view()).toMatchObject({ completed: true, pairId: 'p_1', event: { event: 'pair.completed' } });
    // Closing the dialog leaves the used code alone.
    window.setOpen(false);
    expect(side.cancels).toEqual([]);
  });

  it('rotation_cancels_a_code_the_user_is_approving', async () => {
    const side = tunnel();
    const window = await openWindow(side);
    await vi.advanceTimersByTimeAsync(80_000);
    side.emit('pair.requested', { pairId: 'p_1', code: '1234', device: { name: 'Novo' } });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(side.begins).toHaveLength(1);
    expect(side.cancels).toEqual([]);
    await window.decide(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(side.begins.map((begin) => begin.at)).toEqual([0, 110]);
    expect(side.cancels).toEqual(['p_1']);
  });

  it('approved_code_is_renewed_before_it_completes', async () => {
    const side = tunnel();
    const window = await openWindow(side);
    await vi.advanceTimersByTimeAsync(85_000);
    side.emit('pair.requested', { pairId: 'p_1', code: '1234' });
    await window.decide(true);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(side.begins).toHaveLength(1);
    side.emit('pair.completed', { pairId: 'p_1', device: { id: 'd', name: 'Novo' } });
    expect(window.view().completed).toBe(true);
  });

  it('code_that_returns_after_closing_stays_open', async () => {
    const side = tunnel({ hold: true });
    const window = await openWindow(side);
    expect(window.view().phase).toBe('loading');
    window.setOpen(false);
    side.releaseHeld();
    await vi.advanceTimersByTimeAsync(0);
    expect(side.cancels).toEqual(['p_1']);
    expect(window.view()).toMatchObject({ phase: 'idle', pairId: null, hasCode: false });
    expect(window.payload()).toBeNull();
  });

  it('closing_keeps_the_code_in_memory', async () => {
    const side = tunnel();
    const window = await openWindow(side);
    expect(window.payload()).toBe('QUENDA2.secret-p_1');
    expect(JSON.stringify(window.view())).not.toContain('secret');
    window.setOpen(false);
    expect(window.payload()).toBeNull();
    expect(side.cancels).toEqual(['p_1']);
    expect(window.view().phase).toBe('idle');
  });

  it('network_loss_keeps_the_window_running', async () => {
    const side = tunnel();
    const window = await openWindow(side);
    side.setStatus({ state: 'starting', direct: { state: 'binding' } });
    expect(window.view().phase).toBe('idle');
    expect(side.cancels).toEqual(['p_1']);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(side.begins).toHaveLength(1);
    side.setStatus(READY);
    await vi.advanceTimersByTimeAsync(0);
    expect(side.begins.map((begin) => [begin.at, begin.ttl])).toEqual([
      [0, 600],
      [120, 600],
    ]);
  });

  it('failed_request_keeps_rotating', async () => {
    const side = tunnel({ beginFails: true });
    const window = await openWindow(side);
    expect(window.view()).toMatchObject({ phase: 'error', error: 'A conexão ainda está sendo preparada. Tente de novo em instantes.' });
    await vi.advanceTimersByTimeAsync(200_000);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('another_code_keeps_the_expired_window', async () => {
    const side = tunnel();
    const window = await openWindow(side);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(window.view().phase).toBe('expired');
    await window.generateAnother();
    expect(window.view()).toMatchObject({ phase: 'ready', pairId: 'p_8', countdown: { expirySeconds: 600 } });
    expect(side.begins.at(-1)).toMatchObject({ at: 600, ttl: 600 });
    await vi.advanceTimersByTimeAsync(90_000);
    expect(side.begins.at(-1)).toMatchObject({ at: 690, ttl: 510 });
  });

  it.each([
    { value: 1_741_608_000, expected: 1_741_608_000_000 },
    { value: 1_741_608_000_000, expected: 1_741_608_000_000 },
    { value: '1741608000', expected: 1_741_608_000_000 },
    { value: '2025-03-10T12:00:00Z', expected: 1_741_608_000_000 },
    { value: 0, expected: null },
    { value: -5, expected: null },
    { value: Number.POSITIVE_INFINITY, expected: null },
    { value: 'later', expected: null },
    { value: null, expected: null },
  ])('deadline_misreads_seconds_or_milliseconds: $value', ({ value, expected }) => {
    expect(instantMs(value)).toBe(expected);
  });

  it.each([
    { value: 90, expected: 90 },
    { value: 0.2, expected: 1 },
    { value: 0, expected: 90 },
    { value: -3, expected: 1 },
    { value: '30', expected: 90 },
  ])('rotation_takes_a_bad_period: $value', ({ value, expected }) => {
    expect(rotationOf(value)).toBe(expected);
  });
});
