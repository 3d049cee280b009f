// The headless shell the Vitest suites start, as headless-shell.mjs gives it.
export interface DevToolsClient {
  call(method: string, params?: Record<string, unknown>, sessionId?: string): Promise<Record<string, unknown>>;
  attach(match?: (url: string) => boolean): Promise<string>;
  on(listener: (message: { method?: string; params?: Record<string, unknown>; sessionId?: string }) => void): void;
  close(): void;
}

export interface HeadlessShell {
  readonly wsUrl: string;
  readonly port: number;
  readonly pid: number;
  connect(): Promise<DevToolsClient>;
  evaluate(expression: string, match?: (url: string) => boolean): Promise<unknown>;
  close(): Promise<void>;
}

export function startHeadlessShell(options: { allowOrigin: string; width?: number; height?: number }): Promise<HeadlessShell>;
