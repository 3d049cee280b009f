// The worker side of WorkerSocket: one DevTools WebSocket, its screencast frames acknowledged
// and decoded here, the newest picture handed to the page, and every other message passed on.

import { FramePump, decodeJpeg } from './frames';
import type { FromSocketWorker, ToSocketWorker } from './worker-socket';

let socket: WebSocket | null = null;

const post = (message: FromSocketWorker, transfer: Transferable[] = []) => self.postMessage(message, { transfer });

const pump = new FramePump(
  (text) => {
    if (socket?.readyState === WebSocket.OPEN) socket.send(text);
  },
  decodeJpeg,
);
pump.onPicture = (picture, page) => {
  const bitmap = picture as ImageBitmap;
  post({ kind: 'picture', picture: bitmap, page }, [bitmap]);
};

function receive(text: string): void {
  let message: unknown;
  try {
    message = JSON.parse(text);
  } catch {
    message = null;
  }
  if (typeof message === 'object' && message !== null && pump.take(message)) return;
  post({ kind: 'message', text });
}

function open(url: string): void {
  let opened: WebSocket;
  try {
    opened = new WebSocket(url);
  } catch (error) {
    console.error('[browser] no DevTools socket to', url, error);
    post({ kind: 'error' });
    post({ kind: 'close' });
    self.close();
    return;
  }
  socket = opened;
  opened.onopen = () => post({ kind: 'open' });
  opened.onerror = () => post({ kind: 'error' });
  opened.onclose = () => {
    socket = null;
    post({ kind: 'close' });
    self.close();
  };
  opened.onmessage = (event: MessageEvent) => receive(typeof event.data === 'string' ? event.data : String(event.data));
}

self.onmessage = (event: MessageEvent<ToSocketWorker>) => {
  const message = event.data;
  switch (message.kind) {
    case 'open':
      open(message.url);
      return;
    case 'send':
      if (socket?.readyState === WebSocket.OPEN) socket.send(message.text);
      return;
    case 'stream':
      pump.stream(message.sessionId, message.decoding);
      return;
    case 'close':
      if (socket) socket.close();
      else {
        post({ kind: 'close' });
        self.close();
      }
  }
};
