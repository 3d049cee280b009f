// One DevTools connection to a development browser: JSON calls matched to their answers by id,
// each bounded by a time-out that names the method, and events handed to their listeners by
// method name (or to every "*" listener). The socket is whatever the page or a test gives; the
// page's own lives in a worker, which takes the screencast's frames itself (frames.ts). A socket
// without frames of its own has them taken here, on the thread that reads it.

import { t } from '../../shared/locale';
import { FramePump, decodeJpeg, type DecodePicture, type FrameStream } from './frames';
import type { CdpSocket, SocketFactory } from './socket';
import { WorkerSocket } from './worker-socket';

export type { CdpSocket, SocketFactory } from './socket';

export const CALL_TIMEOUT_MS = 30_000;

export interface CdpEvent {
  method: string;
  params: Record<string, unknown>;
  sessionId?: string;
}

export type CdpListener = (event: CdpEvent) => void;

export class CdpError extends Error {
  override readonly name = 'CdpError';
}

interface Pending {
  method: string;
  resolve(result: unknown): void;
  reject(error: Error): void;
  timer: ReturnType<typeof setTimeout> | null;
}

const pageSocket: SocketFactory = (url) => (typeof Worker === 'function' ? new WorkerSocket(url) : (new WebSocket(url) as unknown as CdpSocket));

export class CdpConnection {
  private socket: CdpSocket | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<CdpListener>>();
  private closedExplicitly = false;
  // Frames taken on this thread, for a socket that does not take them itself.
  private pump: FramePump | null = null;
  private frameSource: FrameStream | null = null;
  private streamed: { sessionId: string | null; decoding: boolean } = { sessionId: null, decoding: false };
  connected = false;
  // Runs when an open connection ends without the page closing it.
  onDisconnected: (() => void) | null = null;
  // The screencast's frames of this connection, wherever its socket takes them.
  readonly frames: FrameStream = {
    stream: (sessionId, decoding) => {
      this.streamed = { sessionId, decoding };
      this.frameSource?.stream(sessionId, decoding);
    },
    onPicture: null,
  };

  constructor(
    private readonly openSocket: SocketFactory = pageSocket,
    private readonly decode: DecodePicture = decodeJpeg,
  ) {}

  connect(url: string): Promise<void> {
    return new Promise((resolve, reject) => {
      let socket: CdpSocket;
      try {
        socket = this.openSocket(url);
      } catch (error) {
        reject(error instanceof Error ? error : new CdpError(t('terminal.browser.connectFailed')));
        return;
      }
      this.socket = socket;
      this.closedExplicitly = false;
      this.takeFrames(socket);
      let opened = false;
      let settled = false;
      socket.onopen = () => {
        opened = true;
        this.connected = true;
        settled = true;
        resolve();
      };
      socket.onerror = () => {
        if (opened || settled) return;
        settled = true;
        reject(new CdpError(t('terminal.browser.connectFailed')));
      };
      socket.onclose = () => {
        this.connected = false;
        if (this.socket === socket) this.socket = null;
        this.rejectPending();
        if (opened) {
          if (!this.closedExplicitly) this.onDisconnected?.();
        } else if (!settled) {
          settled = true;
          reject(new CdpError(t('terminal.browser.connectionRefused')));
        }
      };
      socket.onmessage = (event) => this.receive(event.data);
    });
  }

  send<T = Record<string, unknown>>(method: string, params: Record<string, unknown> = {}, sessionId?: string, timeoutMs = CALL_TIMEOUT_MS): Promise<T> {
    const socket = this.socket;
    if (!socket || !this.connected) return Promise.reject(new CdpError(t('terminal.browser.cdpDisconnected')));
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      const entry: Pending = { method, resolve: resolve as (result: unknown) => void, reject, timer: null };
      this.pending.set(id, entry);
      if (timeoutMs > 0) {
        entry.timer = setTimeout(() => {
          if (this.pending.get(id) !== entry) return;
          this.pending.delete(id);
          reject(new CdpError(t('terminal.browser.cdpTimeout', { timeout: timeoutMs, method })));
        }, timeoutMs);
      }
      try {
        socket.send(JSON.stringify(sessionId ? { id, method, params, sessionId } : { id, method, params }));
      } catch (error) {
        this.settle(id);
        reject(error instanceof Error ? error : new CdpError(String(error)));
      }
    });
  }

  on(method: string, listener: CdpListener): () => void {
    let set = this.listeners.get(method);
    if (!set) this.listeners.set(method, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
    };
  }

  close(): void {
    this.closedExplicitly = true;
    const socket = this.socket;
    this.socket = null;
    this.connected = false;
    this.rejectPending();
    try {
      socket?.close();
    } catch {
      // Closing a socket that already failed has nothing left to do.
    }
  }

  private takeFrames(socket: CdpSocket): void {
    let source: FrameStream;
    if (socket.frames) {
      this.pump = null;
      source = socket.frames;
    } else {
      this.pump = new FramePump((text) => socket.send(text), this.decode);
      source = this.pump;
    }
    source.onPicture = (picture, page) => {
      if (this.socket === socket && this.frames.onPicture) this.frames.onPicture(picture, page);
      else picture.close?.();
    };
    source.stream(this.streamed.sessionId, this.streamed.decoding);
    this.frameSource = source;
  }

  private settle(id: number): Pending | undefined {
    const entry = this.pending.get(id);
    if (!entry) return undefined;
    this.pending.delete(id);
    if (entry.timer !== null) clearTimeout(entry.timer);
    return entry;
  }

  private rejectPending(): void {
    const entries = [...this.pending.keys()].map((id) => this.settle(id));
    for (const entry of entries) entry?.reject(new CdpError(t('terminal.browser.connectionClosed')));
  }

  private receive(data: unknown): void {
    let message: { id?: unknown; result?: unknown; error?: { message?: unknown }; method?: unknown; params?: unknown; sessionId?: unknown };
    try {
      message = JSON.parse(typeof data === 'string' ? data : String(data));
    } catch {
      return;
    }
    if (typeof message !== 'object' || message === null) return;
    if (this.pump?.take(message)) return;
    if (typeof message.id === 'number') {
      const entry = this.settle(message.id);
      if (!entry) return;
      if (message.error) {
        const text = typeof message.error.message === 'string' && message.error.message !== '' ? message.error.message : t('terminal.browser.cdpError');
        entry.reject(new CdpError(text));
      } else entry.resolve(message.result ?? {});
      return;
    }
    if (typeof message.method !== 'string') return;
    const event: CdpEvent = {
      method: message.method,
      params: typeof message.params === 'object' && message.params !== null ? (message.params as Record<string, unknown>) : {},
      ...(typeof message.sessionId === 'string' ? { sessionId: message.sessionId } : {}),
    };
    for (const key of [event.method, '*']) {
      for (const listener of [...(this.listeners.get(key) ?? [])]) {
        try {
          listener(event);
        } catch (error) {
          console.error('[browser]', event.method, error);
        }
      }
    }
  }
}
