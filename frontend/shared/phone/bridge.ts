// The phone page's one WebSocket to the desktop's bridge: calls and their results, forwarded
// events, terminal output channels, and the connection record views follow. The socket carries no
// credential of its own (the phone app's transport and the tunnel's edge identify the device); the
// client says hello, waits for the welcome and reconnects with back-off until the desktop revokes
// the phone or speaks another protocol.

import { t } from '../locale';
import { isRecord } from '../values';

export type BridgeStatus = 'disabled' | 'connecting' | 'connected' | 'disconnected' | 'removed' | 'incompatible';

export interface BridgePeer {
  id: string;
  name: string;
}

export interface BridgeState {
  status: BridgeStatus;
  code: number | null;
  auth: string | null;
  user: unknown;
  device: BridgePeer | null;
  desktop: BridgePeer | null;
  capabilities: readonly string[];
  features: readonly string[];
}

export interface BridgeTarget {
  url: string;
  token?: string | null;
  client?: string;
  app?: string;
}

export type ChannelListener = (message: unknown) => void;
export type RemoteEventHandler = (payload: unknown, record: { event: string; payload: unknown }) => void;

export interface RemoteChannel {
  readonly id: number;
  onmessage: ChannelListener | null | undefined;
  toJSON(): { __channel__: number };
  dispose(): void;
}

// The part of a browser WebSocket the client uses, so tests can hand in their own.
export interface SocketLike {
  readonly readyState: number;
  binaryType: string;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: { code: number }) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

export interface BridgeTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

export interface BridgeClientOptions {
  createSocket(url: string): SocketLike;
  timers?: BridgeTimers;
}

export const WELCOME_TIMEOUT_MS = 6_000;
export const CALL_TIMEOUT_MS = 60_000;
export const CLOSE_WAIT_MS = 1_500;
export const FIRST_BACKOFF_MS = 500;
export const MAX_BACKOFF_MS = 8_000;
export const PROTOCOL_VERSION = 1;
export const CLOSE_REMOVED = 4401;
export const CLOSE_INCOMPATIBLE = 4426;
const DEFAULT_CLIENT = 'quenda-ios';
const DEFAULT_APP = '0.1.0';
// WebSocket ready states.
const CONNECTING = 0;
const OPEN = 1;

export class BridgeClientError extends Error {
  override readonly name = 'BridgeClientError';
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

const disconnected = () => new BridgeClientError('bridge_disconnected', t('shared.bridge.disconnected'));

export const DISABLED_STATE: BridgeState = Object.freeze({
  status: 'disabled',
  code: null,
  auth: null,
  user: null,
  device: null,
  desktop: null,
  capabilities: Object.freeze([]) as readonly string[],
  features: Object.freeze([]) as readonly string[],
});

function peerOf(value: unknown): BridgePeer | null {
  if (!isRecord(value)) return null;
  return { id: String(value.id ?? ''), name: String(value.name ?? '') };
}

function textsOf(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

// A ws: or wss: address in its normalised form, or the given error.
function webSocketUrl(text: string, message: string): string {
  const url = new URL(text);
  if (url.protocol !== 'ws:' && url.protocol !== 'wss:') throw new BridgeClientError('bridge_url_invalid', message);
  return url.href;
}

interface PendingCall {
  resolve(value: unknown): void;
  reject(error: Error): void;
  deadline: number;
}

export class BridgeClient {
  private readonly createSocket: (url: string) => SocketLike;
  private readonly timers: BridgeTimers;
  private target: Required<BridgeTarget> | null = null;
  private socket: SocketLike | null = null;
  private current: BridgeState = DISABLED_STATE;
  private readonly listeners = new Set<(state: BridgeState) => void>();
  private readonly pending = new Map<number, PendingCall>();
  private readonly channels = new Map<number, RemoteChannel>();
  private readonly handlers = new Map<string, Set<RemoteEventHandler>>();
  private nextCallId = 1;
  private nextChannelId = 1;
  private backoff = FIRST_BACKOFF_MS;
  private reconnectTimer: unknown = null;
  private welcomeTimer: unknown = null;
  private closeWaitTimer: unknown = null;
  // One timer watches every waiting call: each keystroke is a call, and on a slow phone setting a
  // timer and taking it back for every one of them was a share of the echo's delay worth saving.
  // Calls wait the same time and come in order, so the first one waiting is the first one due.
  private callTimer: unknown = null;

  constructor(options: BridgeClientOptions) {
    this.createSocket = options.createSocket;
    this.timers = options.timers ?? {
      setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
      clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
      // A clock of its own: a change of the phone's wall clock must not fail or stretch the waits.
      now: () => performance.now(),
    };
  }

  get state(): BridgeState {
    return this.current;
  }

  isConfigured(): boolean {
    return this.target !== null;
  }

  subscribe(listener: (state: BridgeState) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  connect(target: BridgeTarget): void {
    this.disconnect();
    if (!target.url) return;
    const url = webSocketUrl(target.url, t('shared.bridge.addressInvalid'));
    this.target = { token: null, client: DEFAULT_CLIENT, app: DEFAULT_APP, ...target, url };
    this.open();
  }

  disconnect(): void {
    this.target = null;
    this.stopTimer('reconnectTimer');
    this.stopTimer('welcomeTimer');
    this.stopTimer('closeWaitTimer');
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      try {
        socket.close();
      } catch {
        // A socket that cannot even close is gone either way.
      }
    }
    this.publish(DISABLED_STATE);
    this.detachAll();
  }

  invoke(command: string, args: unknown): Promise<unknown> {
    const socket = this.socket;
    if (this.current.status !== 'connected' || !socket || socket.readyState !== OPEN) return Promise.reject(disconnected());
    const id = this.nextCallId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, deadline: this.timers.now() + CALL_TIMEOUT_MS });
      if (this.callTimer === null) this.watchCalls(CALL_TIMEOUT_MS);
      try {
        socket.send(JSON.stringify({ type: 'call', id, cmd: command, args: args ?? {} }));
      } catch {
        this.pending.delete(id);
        reject(disconnected());
      }
    });
  }

  listen(event: string, handler: RemoteEventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    const entry: RemoteEventHandler = (payload, record) => handler(payload, record);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  createChannel(onmessage: ChannelListener): RemoteChannel {
    const id = this.nextChannelId++;
    const channels = this.channels;
    const channel: RemoteChannel = {
      id,
      onmessage,
      toJSON: () => ({ __channel__: id }),
      dispose: () => {
        if (channels.get(id) === channel) channels.delete(id);
      },
    };
    channels.set(id, channel);
    return channel;
  }

  isSocketOpen(): boolean {
    return this.socket?.readyState === OPEN;
  }

  // Opens a socket unless one is connecting or open; the page lifecycle uses it too.
  ensureOpen(): void {
    this.open();
  }

  // Drops the current socket and opens a new one, as after a long time in the background.
  forceReconnect(): void {
    if (!this.target) return;
    const old = this.socket;
    this.socket = null;
    this.stopTimer('welcomeTimer');
    this.stopTimer('reconnectTimer');
    this.stopTimer('closeWaitTimer');
    this.publish({ ...this.current, status: 'disconnected', code: null });
    this.detachAll();
    if (!old || (old.readyState !== CONNECTING && old.readyState !== OPEN)) {
      this.open();
      return;
    }
    let opened = false;
    const openOnce = () => {
      if (opened) return;
      opened = true;
      this.stopTimer('closeWaitTimer');
      this.open();
    };
    old.onclose = openOnce;
    old.onerror = openOnce;
    old.onmessage = null;
    old.onopen = null;
    this.closeWaitTimer = this.timers.setTimeout(openOnce, CLOSE_WAIT_MS);
    try {
      old.close();
    } catch {
      openOnce();
    }
  }

  private open(): void {
    const target = this.target;
    if (!target) return;
    if (this.socket && (this.socket.readyState === CONNECTING || this.socket.readyState === OPEN)) return;
    this.stopTimer('reconnectTimer');
    this.publish({ ...this.current, status: 'connecting', code: null });
    let socket: SocketLike;
    try {
      socket = this.createSocket(target.url);
      socket.binaryType = 'arraybuffer';
    } catch {
      this.socket = null;
      this.publish({ ...this.current, status: 'disconnected' });
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    this.stopTimer('welcomeTimer');
    this.welcomeTimer = this.timers.setTimeout(() => {
      if (this.socket === socket) socket.close();
    }, WELCOME_TIMEOUT_MS);
    socket.onopen = () => {
      if (this.socket !== socket) return;
      socket.send(JSON.stringify({ type: 'hello', version: PROTOCOL_VERSION, token: target.token ?? null, client: target.client, app: target.app }));
    };
    socket.onmessage = (event) => {
      if (this.socket === socket) this.receive(socket, event.data);
    };
    socket.onerror = () => {
      if (this.socket === socket) socket.close();
    };
    socket.onclose = (event) => {
      if (this.socket === socket) this.closed(event.code);
    };
  }

  private closed(code: number): void {
    this.socket = null;
    this.stopTimer('welcomeTimer');
    let status: BridgeStatus = 'disconnected';
    if (code === CLOSE_REMOVED || code === CLOSE_INCOMPATIBLE) {
      status = code === CLOSE_REMOVED ? 'removed' : 'incompatible';
      this.target = null;
    }
    this.publish({ ...this.current, status, code });
    this.detachAll();
    if (this.target) this.scheduleReconnect();
  }

  private scheduleReconnect(): void {
    if (!this.target || this.reconnectTimer !== null) return;
    const delay = this.backoff;
    this.backoff = Math.min(MAX_BACKOFF_MS, this.backoff * 2);
    this.reconnectTimer = this.timers.setTimeout(() => {
      this.reconnectTimer = null;
      this.open();
    }, delay);
  }

  private receive(socket: SocketLike, data: unknown): void {
    if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) {
      const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      if (bytes.byteLength < 4) return;
      const id = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0, false);
      this.channels.get(id)?.onmessage?.(bytes.subarray(4));
      return;
    }
    if (typeof data !== 'string') return;
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (!isRecord(frame)) return;
    switch (frame.type) {
      case 'welcome':
        this.welcomed(socket, frame);
        return;
      case 'result':
        this.settle(frame);
        return;
      case 'event':
        this.dispatchEvent(frame);
        return;
      case 'channel':
        this.channelMessage(frame);
        return;
      default:
        return;
    }
  }

  private welcomed(socket: SocketLike, frame: Record<string, unknown>): void {
    if (frame.version !== PROTOCOL_VERSION) {
      socket.close(CLOSE_INCOMPATIBLE);
      return;
    }
    this.stopTimer('welcomeTimer');
    this.backoff = FIRST_BACKOFF_MS;
    this.publish({
      status: 'connected',
      code: null,
      auth: typeof frame.auth === 'string' ? frame.auth : null,
      user: frame.user ?? null,
      device: peerOf(frame.device),
      desktop: peerOf(frame.desktop),
      capabilities: textsOf(frame.capabilities),
      features: textsOf(frame.features),
    });
  }

  private settle(frame: Record<string, unknown>): void {
    if (typeof frame.id !== 'number') return;
    const call = this.pending.get(frame.id);
    if (!call) return;
    this.pending.delete(frame.id);
    if (frame.ok === true) call.resolve(frame.value);
    else if (typeof frame.error === 'string' && frame.error !== '') call.reject(new Error(frame.error));
    else call.reject(new BridgeClientError('bridge_failed', t('shared.bridge.failed')));
  }

  private dispatchEvent(frame: Record<string, unknown>): void {
    if (typeof frame.name !== 'string') return;
    const record = { event: frame.name, payload: frame.payload };
    for (const handler of [...(this.handlers.get(frame.name) ?? [])]) {
      try {
        handler(frame.payload, record);
      } catch (error) {
        console.error('[ponte]', frame.name, error);
      }
    }
  }

  private channelMessage(frame: Record<string, unknown>): void {
    if (typeof frame.channel !== 'number') return;
    const channel = this.channels.get(frame.channel);
    if (!channel) return;
    const message = frame.message;
    if (isRecord(message) && (message.type === 'exit' || message.type === 'detached')) this.channels.delete(frame.channel);
    channel.onmessage?.(message);
  }

  // Every channel hears that its socket went and every call waiting for an answer fails: nothing
  // of the old connection survives into the next.
  private detachAll(): void {
    const channels = [...this.channels.values()];
    this.channels.clear();
    for (const channel of channels) channel.onmessage?.({ type: 'detached', reason: 'socket' });
    const calls = [...this.pending.values()];
    this.pending.clear();
    this.stopTimer('callTimer');
    for (const call of calls) call.reject(disconnected());
  }

  // Fails the calls whose time is up and waits for the next one due; an answered call only leaves
  // the map, so the timer may wake to find nothing due yet.
  private watchCalls(ms: number): void {
    this.callTimer = this.timers.setTimeout(() => {
      this.callTimer = null;
      const now = this.timers.now();
      for (const [id, call] of this.pending) {
        if (call.deadline > now) {
          this.watchCalls(call.deadline - now);
          return;
        }
        this.pending.delete(id);
        call.reject(new BridgeClientError('bridge_timeout', t('shared.bridge.timeout')));
      }
    }, ms);
  }

  private publish(state: BridgeState): void {
    this.current = state;
    for (const listener of [...this.listeners]) {
      try {
        listener(state);
      } catch (error) {
        console.error('[ponte]', error);
      }
    }
  }

  private stopTimer(name: 'reconnectTimer' | 'welcomeTimer' | 'closeWaitTimer' | 'callTimer'): void {
    const handle = this[name];
    if (handle !== null) this.timers.clearTimeout(handle);
    this[name] = null;
  }
}

const LOOPBACK_HOSTS = new Set(['', 'localhost', '127.0.0.1', '::1']);

export interface PageLocation {
  protocol: string;
  hostname: string;
  host: string;
}

function isLoopback(location: PageLocation): boolean {
  return LOOPBACK_HOSTS.has(location.hostname.replace(/^\[|\]$/g, ''));
}

// Where the phone page connects: the "/pty" of the host that served it. A page opened on this
// computer (loopback) connects nowhere unless an explicit address is given, and only there is one
// taken: a link that hands a served page another address would send every keystroke elsewhere.
export function bridgeUrlFromLocation(location: PageLocation, override: string | null | undefined): string {
  const loopback = isLoopback(location);
  if (override) {
    if (loopback) return webSocketUrl(override, t('shared.bridge.overrideInvalid'));
    console.warn('[ponte] parâmetro bridge ignorado: só vale numa página aberta neste computador');
  }
  if (loopback) return '';
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/pty`;
}

// The page lifecycle: a page restored from the back-forward cache, or back after a long time in
// the background, gets a fresh socket; its old one may be long dead without having said so.
export const HIDDEN_RECONNECT_MS = 15_000;

export interface LifecyclePage {
  addEventListener(type: 'pageshow', listener: (event: { persisted: boolean }) => void): void;
  document: { readonly visibilityState: string; addEventListener(type: 'visibilitychange', listener: () => void): void };
  now(): number;
}

export function installPageLifecycle(client: BridgeClient, page: LifecyclePage): void {
  let hiddenSince: number | null = null;
  page.addEventListener('pageshow', (event) => {
    if (event.persisted) client.forceReconnect();
    else client.ensureOpen();
  });
  page.document.addEventListener('visibilitychange', () => {
    if (page.document.visibilityState === 'hidden') {
      hiddenSince ??= page.now();
      return;
    }
    if (hiddenSince === null) {
      client.ensureOpen();
      return;
    }
    const hidden = page.now() - hiddenSince;
    hiddenSince = null;
    if (hidden < HIDDEN_RECONNECT_MS && client.state.status === 'connected' && client.isSocketOpen()) return;
    client.forceReconnect();
  });
}
