import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BridgeClient, bridgeUrlFromLocation, installPageLifecycle, type BridgeState, type SocketLike } from '../../shared/phone/bridge';

// A socket the test drives: it records what the client sends and opens, answers and closes when
// told to.
class TestSocket implements SocketLike {
  readyState = 0;
  binaryType = 'blob';
  onopen: SocketLike['onopen'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onerror: SocketLike['onerror'] = null;
  onclose: SocketLike['onclose'] = null;
  sent: unknown[] = [];
  closedWith: number | undefined | null = null;

  constructor(readonly url: string) {}

  send(data: string): void {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(JSON.parse(data));
  }

  close(code?: number): void {
    if (this.closedWith !== null) return;
    this.closedWith = code;
    this.readyState = 3;
  }

  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }

  receive(frame: unknown): void {
    this.onmessage?.({ data: typeof frame === 'string' || frame instanceof ArrayBuffer ? frame : JSON.stringify(frame) });
  }

  welcome(fields: Record<string, unknown> = {}): void {
    this.receive({ type: 'welcome', version: 1, auth: 'device', user: null, device: { id: 'p', name: 'Phone' }, desktop: { id: 'd', name: 'Mesa' }, capabilities: ['pty'], features: ['terminal-mobile-v1'], ...fields });
  }

  // The remote end closes (or the close the client asked for completes).
  closed(code: number): void {
    this.readyState = 3;
    this.onclose?.({ code });
  }
}

function setup() {
  const sockets: TestSocket[] = [];
  const client = new BridgeClient({
    createSocket: (url) => {
      const socket = new TestSocket(url);
      sockets.push(socket);
      return socket;
    },
  });
  const states: BridgeState[] = [];
  client.subscribe((state) => states.push(state));
  const connect = () => {
    client.connect({ url: 'wss://phone.test/pty' });
    const socket = sockets.at(-1)!;
    socket.open();
    socket.welcome();
    return socket;
  };
  return { client, sockets, states, connect, last: () => sockets.at(-1)! };
}

const channelFrame = (channel: number, bytes: number[]) => {
  const buffer = new ArrayBuffer(4 + bytes.length);
  new DataView(buffer).setUint32(0, channel, false);
  new Uint8Array(buffer, 4).set(bytes);
  return buffer;
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the bridge client', () => {
  it('hello_carries_the_phone_defaults_and_calls_number_from_one_across_reconnects', async () => {
    const { client, connect, last } = setup();
    const first = connect();
    expect(first.sent[0]).toEqual({ type: 'hello', version: 1, token: null, client: 'quenda-ios', app: '0.1.0' });
    expect(first.binaryType).toBe('arraybuffer');
    void client.invoke('pty_list', undefined).catch(() => {});
    first.closed(1006);
    await vi.advanceTimersByTimeAsync(500);
    last().open();
    last().welcome();
    void client.invoke('pty_list', { a: 1 }).catch(() => {});
    expect(first.sent[1]).toMatchObject({ type: 'call', id: 1, cmd: 'pty_list', args: {} });
    expect(last().sent[1]).toMatchObject({ type: 'call', id: 2, args: { a: 1 } });
    const a = client.createChannel(() => {});
    const b = client.createChannel(() => {});
    expect([a.id, b.id, JSON.stringify({ onOutput: b })]).toEqual([1, 2, '{"onOutput":{"__channel__":2}}']);
  });

  it.each([
    {
      name: 'call_while_connecting_is_refused_without_sending',
      run: async ({ client, sockets }: ReturnType<typeof setup>) => {
        client.connect({ url: 'ws://phone.test/pty' });
        sockets[0]!.open();
        await expect(client.invoke('pty_list', {})).rejects.toMatchObject({ code: 'bridge_disconnected' });
        expect(sockets[0]!.sent).toHaveLength(1);
      },
    },
    {
      name: 'late_result_after_a_time_out_is_ignored',
      run: async ({ connect }: ReturnType<typeof setup>, client: BridgeClient) => {
        const socket = connect();
        const call = client.invoke('pty_list', {});
        const failed = expect(call).rejects.toMatchObject({ code: 'bridge_timeout' });
        await vi.advanceTimersByTimeAsync(60_000);
        await failed;
        socket.receive({ type: 'result', id: 1, ok: true, value: [] });
      },
    },
    {
      name: 'each_call_times_out_at_its_own_deadline_whatever_the_calls_around_it_do',
      run: async ({ connect }: ReturnType<typeof setup>, client: BridgeClient) => {
        const socket = connect();
        const outcomes: string[] = [];
        const watch = (name: string, call: Promise<unknown>) =>
          call.then(
            () => outcomes.push(`${name} answered`),
            (error: { code?: string }) => outcomes.push(`${name} ${error.code}`),
          );
        void watch('first', client.invoke('pty_list', {}));
        await vi.advanceTimersByTimeAsync(10_000);
        socket.receive({ type: 'result', id: 1, ok: true, value: [] });
        await vi.advanceTimersByTimeAsync(20_000);
        void watch('second', client.invoke('pty_list', {}));
        void watch('third', client.invoke('pty_list', {}));
        await vi.advanceTimersByTimeAsync(50_000);
        socket.receive({ type: 'result', id: 3, ok: true, value: [] });
        await vi.advanceTimersByTimeAsync(9_999);
        expect(outcomes).toEqual(['first answered', 'third answered']);
        await vi.advanceTimersByTimeAsync(1);
        expect(outcomes).toEqual(['first answered', 'third answered', 'second bridge_timeout']);
      },
    },
    {
      name: 'a_disconnected_client_leaves_no_timer_behind_for_its_failed_calls',
      run: async ({ connect }: ReturnType<typeof setup>, client: BridgeClient) => {
        connect();
        const call = client.invoke('pty_list', {});
        client.disconnect();
        await expect(call).rejects.toMatchObject({ code: 'bridge_disconnected' });
        expect(vi.getTimerCount()).toBe(0);
      },
    },
    {
      name: 'failed_result_carries_the_desktop_text_or_the_bridge_failure',
      run: async ({ connect }: ReturnType<typeof setup>, client: BridgeClient) => {
        const socket = connect();
        const refused = client.invoke('fs_read_text', {});
        const empty = client.invoke('pty_list', {});
        socket.receive({ type: 'result', id: 2, ok: false });
        socket.receive({ type: 'result', id: 1, ok: false, error: 'Disponível só no computador.' });
        await expect(refused).rejects.toThrow('Disponível só no computador.');
        await expect(empty).rejects.toMatchObject({ code: 'bridge_failed' });
      },
    },
    {
      name: 'welcome_of_another_version_closes_with_4426_and_never_reconnects',
      run: async ({ client, sockets, states }: ReturnType<typeof setup>) => {
        client.connect({ url: 'ws://phone.test/pty' });
        sockets[0]!.open();
        sockets[0]!.welcome({ version: 2 });
        expect(sockets[0]!.closedWith).toBe(4426);
        sockets[0]!.closed(4426);
        await vi.advanceTimersByTimeAsync(60_000);
        expect(sockets).toHaveLength(1);
        expect(states.at(-1)).toMatchObject({ status: 'incompatible', code: 4426 });
        expect(client.isConfigured()).toBe(false);
      },
    },
    {
      name: 'revoked_phone_fails_its_calls_detaches_its_channels_and_stays_removed',
      run: async ({ connect, sockets, states }: ReturnType<typeof setup>, client: BridgeClient) => {
        const socket = connect();
        const heard: unknown[] = [];
        client.createChannel((message) => heard.push(message));
        const call = client.invoke('pty_list', {});
        socket.closed(4401);
        await expect(call).rejects.toMatchObject({ code: 'bridge_disconnected' });
        expect(heard).toEqual([{ type: 'detached', reason: 'socket' }]);
        await vi.advanceTimersByTimeAsync(60_000);
        expect(sockets).toHaveLength(1);
        expect(states.at(-1)).toMatchObject({ status: 'removed', code: 4401 });
        // The desktop's name from the welcome stays for the header.
        expect(states.at(-1)!.desktop).toEqual({ id: 'd', name: 'Mesa' });
      },
    },
    {
      name: 'unreachable_desktop_is_retried_with_doubling_waits_up_to_8_s',
      run: async ({ client, sockets }: ReturnType<typeof setup>) => {
        client.connect({ url: 'ws://phone.test/pty' });
        const waits: number[] = [];
        for (let attempt = 0; attempt < 6; attempt++) {
          const count = sockets.length;
          sockets.at(-1)!.closed(1006);
          let waited = 0;
          while (sockets.length === count) {
            await vi.advanceTimersByTimeAsync(100);
            waited += 100;
          }
          waits.push(waited);
        }
        expect(waits).toEqual([500, 1000, 2000, 4000, 8000, 8000]);
        // A welcome starts the waits over.
        sockets.at(-1)!.open();
        sockets.at(-1)!.welcome();
        const count = sockets.length;
        sockets.at(-1)!.closed(1006);
        await vi.advanceTimersByTimeAsync(500);
        expect(sockets.length).toBe(count + 1);
      },
    },
    {
      name: 'channel_exit_is_delivered_and_later_frames_of_that_number_dropped',
      run: async ({ connect }: ReturnType<typeof setup>, client: BridgeClient) => {
        const socket = connect();
        const heard: unknown[] = [];
        const channel = client.createChannel((message) => heard.push(message instanceof Uint8Array ? [...message] : message));
        socket.receive(channelFrame(channel.id, [104, 105]));
        socket.receive({ type: 'channel', channel: channel.id, message: { type: 'exit', code: 0 } });
        socket.receive(channelFrame(channel.id, [33]));
        socket.receive({ type: 'channel', channel: channel.id, message: { type: 'replay', offset: 0 } });
        expect(heard).toEqual([[104, 105], { type: 'exit', code: 0 }]);
      },
    },
    {
      name: 'short_or_unknown_binary_frames_and_bad_text_are_dropped',
      run: async ({ connect }: ReturnType<typeof setup>, client: BridgeClient) => {
        const socket = connect();
        const heard: unknown[] = [];
        const channel = client.createChannel((message) => heard.push(message));
        socket.receive(new Uint8Array([0, 0, 1]).buffer);
        socket.receive(channelFrame(channel.id + 40, [1]));
        socket.receive('not json');
        socket.receive({ type: 'mystery' });
        expect(heard).toEqual([]);
      },
    },
    {
      name: 'event_handlers_survive_reconnects',
      run: async ({ connect, last }: ReturnType<typeof setup>, client: BridgeClient) => {
        const first = connect();
        const payloads: unknown[] = [];
        client.listen('pty://view', (payload, record) => payloads.push([payload, record.event]));
        first.closed(1006);
        await vi.advanceTimersByTimeAsync(500);
        last().open();
        last().welcome();
        last().receive({ type: 'event', name: 'pty://view', payload: { id: 3 } });
        expect(payloads).toEqual([[{ id: 3 }, 'pty://view']]);
      },
    },
    {
      name: 'no_welcome_within_6_s_closes_the_socket',
      run: async ({ client, sockets }: ReturnType<typeof setup>) => {
        client.connect({ url: 'ws://phone.test/pty' });
        sockets[0]!.open();
        await vi.advanceTimersByTimeAsync(5_999);
        expect(sockets[0]!.closedWith).toBeNull();
        await vi.advanceTimersByTimeAsync(1);
        expect(sockets[0]!.closedWith).toBeUndefined();
      },
    },
  ])('$name', async ({ run }) => {
    const world = setup();
    await run(world, world.client);
  });

  it('bad_target_scheme_is_refused', () => {
    const { client } = setup();
    expect(() => client.connect({ url: 'https://phone.test/pty' })).toThrow(expect.objectContaining({ code: 'bridge_url_invalid' }));
    expect(client.state.status).toBe('disabled');
  });
});

describe('the page lifecycle', () => {
  function page() {
    const listeners: Record<string, (event?: { persisted: boolean }) => void> = {};
    const doc = { visibilityState: 'visible', addEventListener: (type: string, listener: () => void) => (listeners[type] = listener) };
    let now = 0;
    return {
      page: { addEventListener: (type: 'pageshow', listener: (event: { persisted: boolean }) => void) => (listeners[type] = listener as never), document: doc, now: () => now },
      hide: (ms: number) => {
        doc.visibilityState = 'hidden';
        listeners.visibilitychange!();
        now += ms;
        doc.visibilityState = 'visible';
        listeners.visibilitychange!();
      },
      show: (persisted: boolean) => listeners.pageshow!({ persisted }),
    };
  }

  it.each([
    ['hidden_10_s_keeps_the_socket', (p: ReturnType<typeof page>) => p.hide(10_000), 1],
    ['hidden_20_s_replaces_the_socket', (p: ReturnType<typeof page>) => p.hide(20_000), 2],
    ['page_from_the_back_forward_cache_replaces_the_socket', (p: ReturnType<typeof page>) => p.show(true), 2],
    ['ordinary_page_show_keeps_an_open_socket', (p: ReturnType<typeof page>) => p.show(false), 1],
  ])('%s', async (_name, act, sockets) => {
    const world = setup();
    const lifecycle = page();
    installPageLifecycle(world.client, lifecycle.page);
    const socket = world.connect();
    const heard: unknown[] = [];
    world.client.createChannel((message) => heard.push(message));
    act(lifecycle);
    if (sockets === 2) {
      // The old socket reports its close, or 1.5 s pass: then the new one opens.
      socket.closed(1000);
      await vi.advanceTimersByTimeAsync(1_500);
      expect(heard).toEqual([{ type: 'detached', reason: 'socket' }]);
    }
    expect(world.sockets).toHaveLength(sockets);
  });
});

describe('where the phone page connects', () => {
  const at = (protocol: string, host: string) => ({ protocol, host, hostname: host.replace(/:\d+$/, '') });
  it.each([
    ['served page uses wss on its own host', at('https:', 'desk.quenda:8443'), null, 'wss://desk.quenda:8443/pty'],
    ['plain http gives ws', at('http:', '10.0.0.5:4740'), null, 'ws://10.0.0.5:4740/pty'],
    ['loopback page has no bridge by itself', at('http:', '127.0.0.1:5173'), null, ''],
    ['loopback ipv6 page has no bridge by itself', { protocol: 'http:', host: '[::1]:5173', hostname: '[::1]' }, null, ''],
    ['loopback page takes the parameter', at('http:', 'localhost:5173'), 'ws://127.0.0.1:3720/pty', 'ws://127.0.0.1:3720/pty'],
    ['served page ignores a parameter that would send keystrokes elsewhere', at('https:', 'desk.quenda'), 'wss://elsewhere.example/pty', 'wss://desk.quenda/pty'],
  ])('%s', (_name, location, override, expected) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(bridgeUrlFromLocation(location, override)).toBe(expected);
    warn.mockRestore();
  });

  it('loopback_page_refuses_a_parameter_that_is_no_websocket', () => {
    expect(() => bridgeUrlFromLocation(at('http:', '127.0.0.1:5173'), 'http://127.0.0.1/pty')).toThrow('Informe um endereço WebSocket válido.');
  });
});
