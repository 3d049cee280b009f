// The DevTools socket in a worker of its own (socket.worker.ts), so the page's thread never stands
// between the browser and its answers: the worker acknowledges and decodes the screencast's
// frames itself and hands the page decoded pictures; every other message crosses as its text.

import type { CdpSocket } from './socket';
import type { FrameStream, PageSize, Picture } from './frames';

export type ToSocketWorker =
  | { kind: 'open'; url: string }
  | { kind: 'send'; text: string }
  | { kind: 'stream'; sessionId: string | null; decoding: boolean }
  | { kind: 'close' };

export type FromSocketWorker =
  | { kind: 'open' }
  | { kind: 'error' }
  | { kind: 'close' }
  | { kind: 'message'; text: string }
  | { kind: 'picture'; picture: ImageBitmap; page: PageSize };

export class WorkerSocket implements CdpSocket {
  onopen: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  readonly frames: FrameStream;
  private worker: Worker | null;

  constructor(url: string) {
    const worker = new Worker(new URL('./socket.worker.ts', import.meta.url), { type: 'module' });
    this.worker = worker;
    worker.onmessage = (event: MessageEvent<FromSocketWorker>) => this.receive(event.data);
    // The worker's script did not load or threw: the socket fails as a refused one would.
    worker.onerror = (event) => {
      console.error('[browser] the DevTools worker failed:', event.message);
      this.onerror?.(event);
      this.end();
    };
    const post = (message: ToSocketWorker) => this.worker?.postMessage(message);
    this.frames = { stream: (sessionId, decoding) => post({ kind: 'stream', sessionId, decoding }), onPicture: null };
    post({ kind: 'open', url });
  }

  send(text: string): void {
    if (!this.worker) throw new Error('the DevTools socket is closed');
    this.worker.postMessage({ kind: 'send', text } satisfies ToSocketWorker);
  }

  close(): void {
    this.worker?.postMessage({ kind: 'close' } satisfies ToSocketWorker);
  }

  private receive(message: FromSocketWorker): void {
    switch (message.kind) {
      case 'open':
        this.onopen?.({});
        return;
      case 'error':
        this.onerror?.({});
        return;
      case 'close':
        this.end();
        return;
      case 'message':
        this.onmessage?.({ data: message.text });
        return;
      case 'picture': {
        const picture: Picture = message.picture;
        if (this.frames.onPicture) this.frames.onPicture(picture, message.page);
        else picture.close?.();
      }
    }
  }

  private end(): void {
    if (!this.worker) return;
    this.worker.terminate();
    this.worker = null;
    this.onclose?.({});
  }
}
