import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { t } from '../../shared/locale';
import { createTunnelClient, type TunnelClient } from '../../desktop/network/client';
import { demoSwitches } from '../../desktop/network/demo';
import {
  INITIAL_SNAPSHOT,
  canPair,
  normaliseDevices,
  normaliseDiagnostics,
  normaliseNetStatus,
  normaliseNetworkPreferences,
  normaliseTorStatus,
  publicNetworks,
  reserveState,
  type TunnelSnapshot,
} from '../../desktop/network/model';
import { networkStatus, relativeTime, tunnelErrorMessage } from '../../desktop/network/texts';

const READY_DIRECT = { state: 'listening', port: 4740 };

function snapshot(parts: Partial<Omit<TunnelSnapshot, 'net' | 'tor'>> & { netState?: string; direct?: object; tor?: object }): TunnelSnapshot {
  const { netState, direct, tor, ...rest } = parts;
  const net = netState === undefined ? null : normaliseNetStatus({ state: netState, direct: direct ?? READY_DIRECT, tor });
  return { ...INITIAL_SNAPSHOT, startup: 'started', ...rest, net, tor: tor ? normaliseTorStatus(tor) : null };
}

// The native side of the desktop window as the tunnel client meets it: every command is written
// down, and tunnel methods answer from a table.
function nativeSide(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}, stored: unknown = { network: {} }) {
  const sent: { command: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const client = createTunnelClient({
    native: true,
    demo: null,
    async invoke(command, args = {}) {
      if (command === 'get_preferences') {
        if (stored instanceof Error) throw stored;
        return stored;
      }
      if (command !== 'tunnel_call') return null;
      const { command: method, args: methodArgs } = args as { command: string; args: Record<string, unknown> };
      sent.push({ command: method, args: methodArgs });
      const answer = answers[method];
      return answer ? answer(methodArgs) : {};
    },
    async listen(event, handler) {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  });
  const emit = (channel: string, event: string, data: unknown) => handlers.get(channel)?.({ event, data, ts: '2025-01-01T00:00:00Z' });
  return { client, sent, emit, methods: () => sent.map((call) => call.command) };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the network state word', () => {
  it.each([
    { name: 'a restarting supervisor wins over a failed start', parts: { supervisor: 'restarting', startup: 'failed' }, state: 'reconnecting' },
    { name: 'a supervisor that gave up', parts: { supervisor: 'failed', netState: 'ready' }, state: 'problem' },
    { name: 'a failed start', parts: { startup: 'failed' }, state: 'problem' },
    { name: 'a degraded network', parts: { netState: 'degraded', tor: { state: 'failed', progress: 45 } }, state: 'problem' },
    { name: 'a published reserve', parts: { netState: 'ready', tor: { state: 'ready', progress: 100, published: true } }, state: 'accessible' },
    { name: 'a preparing reserve', parts: { netState: 'ready', tor: { state: 'bootstrapping', progress: 40 } }, state: 'reserve' },
    { name: 'a ready network without reserve news', parts: { netState: 'ready' }, state: 'pairable' },
    { name: 'a stopped network', parts: { netState: 'stopped' }, state: 'off' },
    { name: 'nothing started', parts: { startup: 'idle' }, state: 'off' },
    { name: 'a start on its way', parts: { startup: 'starting' }, state: 'starting' },
    { name: 'a network still starting', parts: { netState: 'starting' }, state: 'starting' },
  ] as const)('state_word_table_picks_a_later_row: $name', ({ parts, state }) => {
    expect(networkStatus(snapshot(parts)).state).toBe(state);
  });

  it('degraded_network_hides_its_problem_or_refuses_pairing', () => {
    const degraded = snapshot({ netState: 'degraded', tor: { state: 'failed', progress: 45, error: 'tor_bootstrap_timeout' } });
    expect(networkStatus(degraded)).toEqual({ state: 'problem', tone: 'bad', label: 'Rede com problema' });
    expect(canPair(degraded)).toBe(true);
    expect(canPair(snapshot({ netState: 'ready', direct: { state: 'binding' } }))).toBe(false);
  });

  it('reserve_progress_is_missing_from_its_label', () => {
    expect(networkStatus(snapshot({ netState: 'ready', tor: { state: 'bootstrapping', progress: 48.7 } })).label).toBe(
      'Conexão de reserva preparando 48%',
    );
  });

  it.each([
    { tor: null, expected: { state: 'preparing', progress: 0 } },
    { tor: { state: 'ready', progress: 100, published: true }, expected: { state: 'ready', progress: 100 } },
    { tor: { state: 'ready', progress: 80 }, expected: { state: 'preparing', progress: 100 } },
    { tor: { state: 'failed', progress: 45 }, expected: { state: 'failed', progress: 45 } },
    { tor: { state: 'disabled', progress: 70 }, expected: { state: 'disabled', progress: 0 } },
    { tor: { state: 'warming', progress: 250 }, expected: { state: 'preparing', progress: 100 } },
    { tor: { state: 'bootstrapping', progress: -4 }, expected: { state: 'preparing', progress: 0 } },
  ])('reserve_state_misreads_a_tor_status: $tor', ({ tor, expected }) => {
    expect(reserveState(tor === null ? null : normaliseTorStatus(tor))).toEqual(expected);
  });

  it('public_networks_misread_their_states', () => {
    const shown = publicNetworks(
      snapshot({ netState: 'ready', direct: { ...READY_DIRECT, stun: { state: 'failed' } }, tor: { state: 'disabled' } }),
    );
    expect(shown).toEqual([
      { id: 'tor', state: 'off' },
      { id: 'stun', state: 'failed' },
      { id: 'mdns', state: 'off' },
    ]);
  });
});

describe('tunnel records read from outside', () => {
  it('status_fields_of_the_wrong_type_break_the_page', () => {
    const status = normaliseNetStatus({
      state: 'exploded',
      desktop: 'me',
      direct: { state: 7, port: 0, candidates: [{ kind: 'lan' }, 'x', { kind: 'lan', addr: '192.168.1.2:4740' }], mapping: null, stun: [] },
      sessions: { direct: -2, tor: 1.8 },
      error: 'boom',
    });
    expect(status).toEqual({
      state: 'starting',
      desktop: null,
      direct: { state: 'stopped', port: null, candidates: [{ kind: 'lan', addr: '192.168.1.2:4740' }], mapping: { protocol: 'none' }, stun: { state: 'disabled' } },
      tor: { state: 'starting', progress: 0, onion: '', published: false, error: '' },
      mdns: { state: 'disabled' },
      edge: { state: 'stopped' },
      sessions: { direct: 0, tor: 1 },
      error: null,
    });
  });

  it('device_sessions_are_counted_wrong', () => {
    const devices = normaliseDevices([
      { id: 'a', connected: true, transports: [], lastTransport: 'tor' },
      { id: 'b', connected: true, transports: ['tor', 'direct', 'bluetooth'] },
      { id: 'c', connected: true, transports: ['direct'], sessions: { direct: 0, tor: 2 } },
      { id: 'd', connected: false, transports: [], lastTransport: 'tor' },
      { id: 'e', revoked: true, transports: ['direct'] },
      { name: 'no id' },
      'junk',
    ]);
    expect(devices.map((device) => [device.id, device.connected, device.transports, device.sessions])).toEqual([
      ['a', true, ['tor'], { direct: 0, tor: 1 }],
      ['b', true, ['direct', 'tor'], { direct: 1, tor: 1 }],
      ['c', true, ['tor'], { direct: 0, tor: 2 }],
      ['d', false, [], { direct: 0, tor: 0 }],
    ]);
  });

  it.each([
    { stored: undefined, expected: null },
    { stored: '  Mesa do estúdio  ', expected: 'Mesa do estúdio' },
    { stored: 'tab\there\nand\u0085there', expected: 'tab here and there' },
    { stored: '\u0000\u001f\u007f', expected: null },
    { stored: `${'🐙'.repeat(47)} ab`, expected: `${'🐙'.repeat(47)}` },
    { stored: 42, expected: null },
  ])('network_name_is_not_cleaned: $stored', ({ stored, expected }) => {
    expect(normaliseNetworkPreferences({ desktopName: stored }).desktopName).toBe(expected);
  });

  it('preference_switch_reads_a_false_word_as_on', () => {
    expect(normaliseNetworkPreferences({ requireApproval: 'false', keepAwakeWhilePaired: 'true' })).toEqual({
      desktopName: null,
      requireApproval: false,
      keepAwakeWhilePaired: true,
    });
  });

  it('diagnostics_say_ok_while_a_check_failed', () => {
    expect(normaliseDiagnostics({ ok: true, checks: [{ id: 'identity', ok: true }, { id: 'stun', ok: 'yes', detail: 3 }, { ok: true }, null] })).toEqual({
      ok: false,
      checks: [
        { id: 'identity', ok: true, detail: '' },
        { id: 'stun', ok: false, detail: '' },
      ],
    });
  });

  it.each([
    { error: { code: 'net_not_ready', message: 'raw', retryable: true }, expected: 'A conexão ainda está sendo preparada. Tente de novo em instantes.' },
    { error: { error: { code: 'pair_expired', message: 'raw' } }, expected: 'Este código de pareamento expirou.' },
    { error: { code: 'unsupported', message: 'command `tunnel_call` is not available in this build' }, expected: 'command `tunnel_call` is not available in this build' },
    { error: { error: { code: 'mystery', message: 'inner words' } }, expected: 'inner words' },
    { error: new Error('Abra o aplicativo desktop para usar a rede.'), expected: 'Abra o aplicativo desktop para usar a rede.' },
    { error: 'plain words', expected: 'plain words' },
    { error: '', expected: 'O túnel não respondeu.' },
    { error: undefined, expected: 'O túnel não respondeu.' },
  ])('tunnel_failure_shows_the_wrong_message: $expected', ({ error, expected }) => {
    expect(tunnelErrorMessage(error)).toBe(expected);
  });

  it.each([
    { at: 'not a date', expected: 'Sem registro' },
    { at: '2025-03-10T12:00:30Z', expected: 'Agora' },
    { at: '2025-03-10T12:05:00Z', expected: 'Agora' },
    { at: '2025-03-10T11:59:59Z', expected: 'Há 1 min' },
    { at: '2025-03-10T11:01:01Z', expected: 'Há 59 min' },
    { at: '2025-03-10T10:59:00Z', expected: 'Há 1 h' },
    { at: '2025-03-09T11:00:00Z', expected: new Intl.DateTimeFormat('pt-BR', { dateStyle: 'short', timeStyle: 'short' }).format(Date.parse('2025-03-09T11:00:00Z')) },
  ])('last_seen_time_reads_wrong: $at', ({ at, expected }) => {
    expect(relativeTime(at, Date.parse('2025-03-10T12:01:00Z'))).toBe(expected);
  });
});

describe('the tunnel client in the desktop window', () => {
  it.each([
    { name: 'no stored name', stored: {}, sent: 'Quenda' },
    { name: 'sixty characters', stored: { desktopName: 'x'.repeat(12) + '🐙'.repeat(48) }, sent: 'x'.repeat(12) + '🐙'.repeat(36) },
    { name: 'only control characters', stored: { desktopName: '\u0001\u0002\n' }, sent: 'Quenda' },
  ])('network_starts_under_a_name_the_tunnel_refuses: $name', async ({ stored, sent }) => {
    const side = nativeSide({}, { network: { ...stored, requireApproval: true, keepAwakeWhilePaired: true } });
    await side.client.start();
    expect(side.sent.slice(0, 2)).toEqual([
      { command: 'net.start', args: { desktopName: sent, requireApproval: true } },
      { command: 'devices.list', args: {} },
    ]);
    expect(Array.from(sent).length).toBeLessThanOrEqual(48);
  });

  it('network_starts_without_the_stored_approval_setting', async () => {
    const side = nativeSide({}, new Error('preferences.json could not be read'));
    await side.client.start();
    expect(side.sent).toEqual([]);
    expect(side.client.getState().lastError).toBe('preferences.json could not be read');
    expect(networkStatus(side.client.getState().snapshot).state).toBe('problem');
  });

  it('failed_start_is_not_shown_in_the_access_card', async () => {
    const side = nativeSide({
      'net.start': () => {
        throw { code: 'tunnel_start', message: 'spawn failed', retryable: false };
      },
    });
    await side.client.start();
    expect(side.client.getState().lastError).toBe('Não foi possível iniciar o núcleo do túnel.');
    expect(side.client.getState().snapshot.startup).toBe('failed');
    expect(side.methods()).toEqual(['net.start']);
  });

  it('tunnel_restart_starts_the_network_again_more_than_once', async () => {
    const side = nativeSide({ 'net.start': () => ({ state: 'ready', direct: READY_DIRECT }) });
    await side.client.start();
    side.emit('tunnel://state', 'tunnel.state', { state: 'running' });
    side.emit('tunnel://state', 'tunnel.state', { state: 'restarting' });
    expect(networkStatus(side.client.getState().snapshot).state).toBe('reconnecting');
    side.emit('tunnel://state', 'tunnel.state', { state: 'running' });
    side.emit('tunnel://state', 'tunnel.state', { state: 'running' });
    await flush();
    expect(side.methods().filter((method) => method === 'net.start')).toHaveLength(2);
  });

  it('session_events_miscount_a_device', async () => {
    const side = nativeSide({
      'devices.list': () => ({ devices: [{ id: 'p1', name: 'Pixel', connected: false, transports: [] }] }),
    });
    await side.client.start();
    const device = () => side.client.getState().devices.find((known) => known.id === 'p1')!;
    side.emit('tunnel://devices', 'session.closed', { deviceId: 'p1', transport: 'tor', reason: 'closed' });
    expect(device().sessions).toEqual({ direct: 0, tor: 0 });
    side.emit('tunnel://devices', 'session.opened', { deviceId: 'p1', transport: 'tor', remoteAddr: 'onion' });
    side.emit('tunnel://devices', 'session.opened', { deviceId: 'p1', transport: 'direct', remoteAddr: '192.168.1.9:5000' });
    expect(device()).toMatchObject({ connected: true, transports: ['direct', 'tor'], lastTransport: 'direct', lastRemoteAddr: '192.168.1.9:5000' });
    side.emit('tunnel://devices', 'session.closed', { deviceId: 'p1', transport: 'direct', reason: 'closed' });
    expect(device()).toMatchObject({ connected: true, transports: ['tor'] });

    const listed = side.methods().length;
    side.emit('tunnel://devices', 'session.opened', { deviceId: 'stranger', transport: 'direct' });
    await flush();
    expect(side.methods().slice(listed)).toEqual(['devices.list']);
  });

  it('device_changes_are_not_applied', async () => {
    const side = nativeSide({
      'devices.list': () => ({ devices: [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }] }),
    });
    await side.client.start();
    side.emit('tunnel://devices', 'devices.changed', { deviceId: 'a', name: 'Alfa' });
    side.emit('tunnel://devices', 'devices.changed', { deviceId: 'b', revoked: true });
    expect(side.client.getState().devices.map((device) => device.name)).toEqual(['Alfa']);
    side.emit('tunnel://pair', 'pair.completed', { pairId: 'p_1', device: { id: 'c', name: 'C', connected: false }, transport: 'direct' });
    expect(side.client.getState().devices.map((device) => device.id)).toEqual(['a', 'c']);
    expect(side.client.getState().pairEvent?.event).toBe('pair.completed');
  });

  it('used_pairing_fails_its_cancel', async () => {
    const side = nativeSide({
      'pair.cancel': (args) => {
        throw { code: args.pairId === 'p_used' ? 'pair_consumed' : 'tunnel_timeout', message: 'raw' };
      },
    });
    await expect(side.client.cancelPair('p_used')).resolves.toBeUndefined();
    await expect(side.client.cancelPair('p_other')).rejects.toMatchObject({ code: 'tunnel_timeout' });
    await side.client.cancelPair('');
    expect(side.methods()).toEqual(['pair.cancel', 'pair.cancel']);
  });

  it('late_approval_reply_wipes_the_completion', async () => {
    let completeFirst: (() => void) | undefined;
    const side = nativeSide({
      'pair.approve': () => {
        completeFirst?.();
        return {};
      },
    });
    await side.client.start();
    side.emit('tunnel://pair', 'pair.requested', { pairId: 'p_1', code: '1234' });
    completeFirst = () => side.emit('tunnel://pair', 'pair.completed', { pairId: 'p_1', device: { id: 'n', name: 'Novo' } });
    await side.client.decidePair('p_1', true);
    expect(side.client.getState().pairEvent?.event).toBe('pair.completed');
  });

  it('pairing_ttl_leaves_the_tunnel_range', async () => {
    const side = nativeSide({ 'pair.begin': () => ({ pairId: 'p', payload: 'x' }) });
    for (const ttlSeconds of [undefined, 0, 59.9, 5000, Number.NaN]) await side.client.beginPair({ ttlSeconds });
    expect(side.sent.map((call) => call.args.ttlSeconds)).toEqual([600, 1, 59, 600, 600]);
  });

  it('pairing_code_is_kept_by_the_client', async () => {
    const side = nativeSide({ 'pair.begin': () => ({ pairId: 'p_9', payload: 'QUENDA2.secret', expiresAt: 1, reserve: { state: 'bootstrapping', progress: 30 } }) });
    await side.client.start();
    await side.client.beginPair({ ttlSeconds: 600 });
    expect(JSON.stringify(side.client.getState())).not.toContain('secret');
    expect(side.client.getState().snapshot.tor).toMatchObject({ state: 'bootstrapping', progress: 30 });
  });
});

describe('outside the desktop window', () => {
  it('plain_browser_reaches_for_the_native_side', async () => {
    const invoke = vi.fn(async () => null);
    const client = createTunnelClient({ native: false, demo: null, invoke, listen: async () => () => {} });
    await client.start();
    await expect(client.call('net.status')).rejects.toThrow(t('desktop.tunnel.desktopOnly'));
    await expect(client.deleteLegacyApiKey()).rejects.toThrow(t('desktop.tunnel.desktopOnly'));
    await client.applyNetworkPreferences({ desktopName: 'Outro' });
    expect(invoke).not.toHaveBeenCalled();
    expect(networkStatus(client.getState().snapshot).state).toBe('off');
  });
});

describe('the network demo', () => {
  let client: TunnelClient;
  let words: string[];
  beforeEach(() => {
    vi.useFakeTimers({ now: Date.parse('2025-03-10T12:00:00Z') });
    words = [];
  });
  afterEach(() => {
    client?.dispose();
    vi.useRealTimers();
  });

  const demo = (search: string) => {
    const switches = demoSwitches(search);
    expect(switches).not.toBeNull();
    client = createTunnelClient({
      native: false,
      demo: switches,
      invoke: async () => {
        throw new Error('the demo reached for the native side');
      },
      listen: async () => {
        throw new Error('the demo listened on the native side');
      },
      recordState: (word) => words.push(word),
    });
    void client.start();
    return client;
  };

  it('demo_network_reports_a_problem_or_skips_a_state', async () => {
    demo('?tunnel=demo');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(words).toEqual(['starting', 'pairable', 'reserve', 'accessible']);
    expect(client.getState().snapshot.tor).toMatchObject({ state: 'ready', progress: 100, published: true });
  });

  it('demo_reserve_moves_at_the_wrong_pace', async () => {
    demo('?tunnel=demo');
    const progress = () => client.getState().snapshot.tor?.progress ?? null;
    await vi.advanceTimersByTimeAsync(1999);
    expect(progress()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(progress()).toBe(8);
    await vi.advanceTimersByTimeAsync(200);
    expect(progress()).toBe(16);
    await vi.advanceTimersByTimeAsync(11 * 200 - 1);
    expect(progress()).toBe(96);
    await vi.advanceTimersByTimeAsync(1);
    expect(client.getState().snapshot.tor).toMatchObject({ state: 'ready', progress: 100, published: true });
  });

  it.each([
    { search: '?tunnel=demo&reserve=250', word: 'reserve', tor: { state: 'bootstrapping', progress: 99, published: false } },
    { search: '?tunnel=demo&reserve=failed', word: 'problem', tor: { state: 'failed', progress: 45, published: false } },
    { search: '?tunnel=demo&reserve=ready', word: 'accessible', tor: { state: 'ready', progress: 100, published: true } },
    { search: '?tunnel=demo&reserve=sideways', word: 'accessible', tor: { state: 'ready', progress: 100, published: true } },
  ])('fixed_reserve_switch_is_not_kept: $search', async ({ search, word, tor }) => {
    demo(search);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(words.at(-1)).toBe(word);
    expect(client.getState().snapshot.tor).toMatchObject(tor);
  });

  it('failed_reserve_passes_its_checks', async () => {
    demo('?tunnel=demo&reserve=failed');
    await vi.advanceTimersByTimeAsync(1000);
    const diagnostics = client.runDiagnostics();
    await vi.advanceTimersByTimeAsync(300);
    const result = await diagnostics;
    expect(result.checks).toHaveLength(11);
    expect(result.checks.filter((check) => !check.ok).map((check) => check.id)).toEqual(['tor_process', 'tor_bootstrap', 'onion_published']);
    expect(result.ok).toBe(false);
    expect(client.getState().snapshot.net?.state).toBe('degraded');
  });

  it('demo_pairing_ends_without_a_connected_new_phone', async () => {
    demo('?tunnel=demo&reserve=ready');
    await vi.advanceTimersByTimeAsync(1000);
    const answer = (await client.beginPair({ ttlSeconds: 600 })) as { pairId: string; payload: string; expiresAt: number };
    expect(answer.pairId).toMatch(/^p_demo_\d+$/);
    expect(answer.expiresAt).toBe(Math.floor(Date.now() / 1000) + 600);
    const code = JSON.parse(atob(answer.payload.slice('QUENDA2.'.length).replaceAll('-', '+').replaceAll('_', '/')));
    expect(code).toMatchObject({ v: 2, demo: true, pairId: answer.pairId });

    client.scan();
    expect(client.getState().pairEvent).toMatchObject({ event: 'pair.completed', data: { pairId: answer.pairId, transport: 'direct' } });
    await vi.advanceTimersByTimeAsync(150);
    const devices = client.getState().devices;
    expect(devices.map((device) => [device.connected, device.transports])).toEqual([
      [true, ['direct']],
      [true, ['tor']],
      [false, []],
      [true, ['direct']],
    ]);
    // A second scan finds no open pairing.
    client.scan();
    expect(client.getState().devices).toHaveLength(4);
  });

  it('demo_approval_completes_without_the_user', async () => {
    demo('?tunnel=demo&approval=1&reserve=ready');
    await vi.advanceTimersByTimeAsync(1000);
    expect(client.getState().preferences.requireApproval).toBe(true);
    const { pairId } = (await client.beginPair()) as { pairId: string };
    await vi.advanceTimersByTimeAsync(499);
    expect(client.getState().pairEvent).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(client.getState().pairEvent).toMatchObject({ event: 'pair.requested', data: { pairId, code: '4827' } });
    client.scan();
    expect(client.getState().pairEvent?.event).toBe('pair.requested');
    await client.decidePair(pairId, true);
    expect(client.getState().pairEvent).toBeNull();
    await vi.advanceTimersByTimeAsync(400);
    expect(client.getState().pairEvent).toMatchObject({ event: 'pair.completed', data: { pairId } });
  });

  it('demo_timers_outlive_the_page', async () => {
    demo('?tunnel=demo');
    await vi.advanceTimersByTimeAsync(100);
    client.dispose();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('demo_names_stay_in_the_old_language', async () => {
    const { localeStore } = await import('../../shared/locale');
    demo('?tunnel=demo&reserve=ready');
    await vi.advanceTimersByTimeAsync(1000);
    await client.renameDevice('dev_demo_pixel', 'Meu Pixel');
    try {
      localeStore.setLocale('en');
      client.relocalise();
      await vi.advanceTimersByTimeAsync(0);
      expect(client.getState().preferences.desktopName).toBe(t('desktop.demo.computerName'));
      expect(client.getState().snapshot.net?.desktop?.name).toBe(t('desktop.demo.computerName'));
      expect(client.getState().devices.map((device) => device.name)).toEqual([t('desktop.demo.iphoneName'), 'Meu Pixel', t('desktop.demo.ipadName')]);
    } finally {
      localeStore.setLocale('pt-BR');
    }
  });
});
