// The part of Node and of the `ws` package the tests against the real headless shell use.
declare module 'node:http' {
  export interface Server {
    listen(port: number, host: string, done: () => void): void;
    close(done: () => void): void;
    address(): unknown;
  }
  export function createServer(
    handler: (request: { url?: string }, response: { writeHead(status: number, headers: Record<string, string>): void; end(body: string): void }) => void,
  ): Server;
}

declare module 'node:net' {
  export interface AddressInfo {
    port: number;
  }
}

declare module 'ws' {
  export default class WebSocket {
    constructor(url: string);
    once(event: 'open', listener: () => void): void;
    on(event: 'message', listener: (data: unknown) => void): void;
    send(text: string): void;
    close(): void;
  }
}
