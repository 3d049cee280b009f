// A DevTools socket for the client outside a browser: what the client sends is recorded, and a
// small stand-in browser with one page answers the calls the tracker makes, unless the test holds
// a method back to answer it itself.

import type { CdpSocket } from '../../browser/cdp/connection';

export interface SentCall {
  id: number;
  method: string;
  params: Record<string, unknown>;
  sessionId?: string;
}

export const PAGE = { targetId: 'T1', type: 'page', url: 'http://127.0.0.1:9/a', title: 'A', attached: false };
export const PAGE_SESSION = 'S1';

export class FakeSocket implements CdpSocket {
  onopen: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  readonly sent: SentCall[] = [];
  closed = false;
  // Methods the stand-in browser leaves unanswered.
  readonly held = new Set<string>();
  // The stand-in browser's own answers; a method it does not list answers {}.
  browser = true;
  history = { currentIndex: 0, entries: [{ id: 1, url: PAGE.url }] };

  constructor(readonly url: string) {}

  open(): void {
    this.onopen?.({});
  }

  fail(): void {
    this.onerror?.({});
    this.drop();
  }

  drop(): void {
    this.closed = true;
    this.onclose?.({});
  }

  send(text: string): void {
    const call = JSON.parse(text) as SentCall;
    this.sent.push(call);
    if (!this.browser || this.held.has(call.method)) return;
    queueMicrotask(() => this.answerAsBrowser(call));
  }

  close(): void {
    if (this.closed) return;
    this.drop();
  }

  reply(id: number, result: unknown = {}): void {
    this.deliver({ id, result });
  }

  event(method: string, params: Record<string, unknown> = {}, sessionId?: string): void {
    this.deliver(sessionId ? { method, params, sessionId } : { method, params });
  }

  deliver(message: unknown): void {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }

  calls(method: string): SentCall[] {
    return this.sent.filter((call) => call.method === method);
  }

  private answerAsBrowser(call: SentCall): void {
    const page = { targetId: PAGE.targetId, type: PAGE.type, url: PAGE.url, title: PAGE.title, attached: false };
    switch (call.method) {
      case 'Target.setDiscoverTargets':
        this.reply(call.id);
        this.event('Target.targetCreated', { targetInfo: page });
        return;
      case 'Target.setAutoAttach':
        this.reply(call.id);
        this.event('Target.attachedToTarget', { sessionId: PAGE_SESSION, targetInfo: { ...page, attached: true }, waitingForDebugger: false });
        return;
      case 'Target.getTargets':
        this.reply(call.id, { targetInfos: [page] });
        return;
      case 'Page.getNavigationHistory':
        this.reply(call.id, this.history);
        return;
      default:
        this.reply(call.id);
    }
  }
}

// Every socket the client opened, newest last.
export function socketFactory() {
  const sockets: FakeSocket[] = [];
  const open = (url: string) => {
    const socket = new FakeSocket(url);
    sockets.push(socket);
    queueMicrotask(() => socket.open());
    return socket;
  };
  return { sockets, open };
}
