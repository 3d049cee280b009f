// The socket a DevTools connection speaks over: the page's own WebSocket, the worker that holds it
// for the page, or the `ws` package's in tests.

import type { FrameStream } from './frames';

// The part of a WebSocket the connection uses; the page's own and the `ws` package's both fit.
export interface CdpSocket {
  onopen: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  send(text: string): void;
  close(): void;
  // Present when the socket acknowledges and decodes the screencast's frames itself.
  frames?: FrameStream;
}

export type SocketFactory = (url: string) => CdpSocket;
