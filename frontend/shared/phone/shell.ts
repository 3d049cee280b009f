// The page's side of the native phone app that hosts it: the app's message port and shell record,
// the few messages both exchange (approvals, outside links, the back gesture, theme and lock), and
// the approval that sensitive actions ask of the user through the app.

import { t } from '../locale';
import { isRecord } from '../values';

export type ApprovalLevel = 'session' | 'action';
export type ShellTheme = 'system' | 'light' | 'dark';

// The app's message port: a window global with a postMessage taking one text. The name is the
// page's own choice; the app puts it there before the page runs.
export const SHELL_PORT_GLOBAL = '__QUENDA_SHELL_PORT__';
export const SHELL_RECORD_GLOBAL = '__QUENDA_SHELL__';
export const SHELL_RECEIVE_GLOBAL = '__quendaShellReceive';

export const APPROVAL_TIMEOUT_MS = 120_000;

export interface ShellPort {
  postMessage(text: string): void;
}

export interface ShellRecord {
  locale?: unknown;
  theme?: unknown;
  desktopName?: unknown;
}

export const SENSITIVE_REASONS = {
  terminal_input: 'shared.sensitive.terminalInput',
  terminal_close: 'shared.sensitive.terminalClose',
  computer_change: 'shared.sensitive.computerChange',
} as const;

export type SensitiveReason = keyof typeof SENSITIVE_REASONS;

// The window the link reads and writes; the page's window in production.
export interface ShellWindow {
  [key: string]: unknown;
  confirm?(text: string): boolean;
}

export interface ShellLinkOptions {
  window: ShellWindow;
  // In the desktop window every approval is given at once.
  isDesktopWindow(): boolean;
  timers?: { setTimeout(callback: () => void, ms: number): unknown; clearTimeout(handle: unknown): void };
}

const isShellTheme = (value: unknown): value is ShellTheme => value === 'system' || value === 'light' || value === 'dark';

export class ShellLink {
  private readonly window: ShellWindow;
  private readonly isDesktopWindow: () => boolean;
  private readonly timers: NonNullable<ShellLinkOptions['timers']>;
  private readonly requests = new Map<number, { resolve(ok: boolean): void; timer: unknown }>();
  private nextRequestId = 1;
  private readonly backListeners = new Set<() => void>();
  private readonly themeListeners = new Set<(theme: ShellTheme) => void>();
  private readonly lockListeners = new Set<() => void>();

  constructor(options: ShellLinkOptions) {
    this.window = options.window;
    this.isDesktopWindow = options.isDesktopWindow;
    this.timers = options.timers ?? {
      setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
      clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
    };
  }

  // Puts the receiver the app calls on the window.
  install(): void {
    this.window[SHELL_RECEIVE_GLOBAL] = (message: unknown) => this.receive(message);
  }

  port(): ShellPort | null {
    const port = this.window[SHELL_PORT_GLOBAL];
    return isRecord(port) && typeof port.postMessage === 'function' ? (port as unknown as ShellPort) : null;
  }

  record(): ShellRecord | null {
    const record = this.window[SHELL_RECORD_GLOBAL];
    return isRecord(record) ? record : null;
  }

  inPhoneShell(): boolean {
    return this.port() !== null || this.record() !== null;
  }

  theme(): ShellTheme | null {
    const theme = this.record()?.theme;
    return isShellTheme(theme) ? theme : null;
  }

  desktopName(): string | null {
    const name = this.record()?.desktopName;
    return typeof name === 'string' && name !== '' ? name : null;
  }

  post(message: Readonly<Record<string, unknown>>): void {
    const port = this.port();
    if (!port) throw new Error(t('shared.shell.unavailable'));
    port.postMessage(JSON.stringify(message));
  }

  navigateBack(): void {
    this.post({ type: 'navigate-back' });
  }

  onNavigateBack(listener: () => void): () => void {
    return subscribe(this.backListeners, listener);
  }

  onTheme(listener: (theme: ShellTheme) => void): () => void {
    return subscribe(this.themeListeners, listener);
  }

  onLock(listener: () => void): () => void {
    return subscribe(this.lockListeners, listener);
  }

  // Whether the user approves: at once in the desktop window, through the browser's own dialog in
  // a plain browser, and through the app otherwise (no answer within 120 s counts as no).
  requestApproval(level: ApprovalLevel, text: string): Promise<boolean> {
    if (this.isDesktopWindow()) return Promise.resolve(true);
    if (level !== 'session' && level !== 'action') return Promise.reject(new Error(t('shared.shell.invalidLevel')));
    if (!this.inPhoneShell()) return Promise.resolve(this.window.confirm?.(text) ?? false);
    const id = this.nextRequestId++;
    return new Promise((resolve) => {
      const timer = this.timers.setTimeout(() => {
        if (this.requests.delete(id)) resolve(false);
      }, APPROVAL_TIMEOUT_MS);
      this.requests.set(id, { resolve, timer });
      try {
        this.post({ type: 'auth', id, level, reason: text });
      } catch {
        this.timers.clearTimeout(timer);
        this.requests.delete(id);
        resolve(false);
      }
    });
  }

  // Fails unless the user approves; `reason` is one of the sensitive reasons or a ready text.
  async requireSensitive(level: ApprovalLevel, reason: SensitiveReason | string): Promise<void> {
    const text = Object.hasOwn(SENSITIVE_REASONS, reason) ? t(SENSITIVE_REASONS[reason as SensitiveReason]) : reason;
    if (!(await this.requestApproval(level, text))) throw new Error(t('shared.shell.actionCanceled'));
  }

  receive(message: unknown): void {
    if (!isRecord(message)) return;
    switch (message.type) {
      case 'navigate-back':
        notify(this.backListeners, (listener) => listener());
        return;
      case 'shell': {
        const theme = message.theme;
        if (isShellTheme(theme)) notify(this.themeListeners, (listener) => listener(theme));
        if (message.unlocked === false) notify(this.lockListeners, (listener) => listener());
        return;
      }
      case 'auth': {
        if (typeof message.id !== 'number') return;
        const request = this.requests.get(message.id);
        if (!request) return;
        this.requests.delete(message.id);
        this.timers.clearTimeout(request.timer);
        request.resolve(message.ok === true);
        return;
      }
      default:
        return;
    }
  }
}

// Each registration is its own entry, so one function registered twice is called twice and
// needs two unsubscriptions.
function subscribe<A extends unknown[]>(set: Set<(...args: A) => void>, listener: (...args: A) => void): () => void {
  const entry = (...args: A) => listener(...args);
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

function notify<T>(set: Set<T>, call: (listener: T) => void): void {
  for (const listener of [...set]) {
    try {
      call(listener);
    } catch (error) {
      console.error('[celular]', error);
    }
  }
}
