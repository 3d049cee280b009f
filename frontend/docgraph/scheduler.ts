// One session's scans: at most one in flight and one queued behind it, bursts of requests folded
// into one scan (350 ms after the last request, never more than 2 s after the first), and every
// answer checked against the token of the scan still wanted.

export const SCAN_DEBOUNCE_MS = 350;
export const SCAN_MAX_WAIT_MS = 2000;

export interface SchedulerTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

export interface ScanTicket {
  token: string;
  root: string;
}

export interface SchedulerOptions {
  key: string;
  bootId: string;
  scan(key: string, token: string, root: string): Promise<unknown>;
  cancel(key: string, token: string): Promise<unknown>;
  onStart(ticket: ScanTicket): void;
  onResult(result: unknown, ticket: ScanTicket): void;
  onError(error: unknown, ticket: ScanTicket): void;
  timers: SchedulerTimers;
}

let bootCounter = 0;

// Made once per page load: the time and a per-load counter in base 36, and four random characters.
export function makeBootId(now: number = Date.now(), random: () => number = Math.random): string {
  const noise = Array.from({ length: 4 }, () => Math.floor(random() * 36).toString(36)).join('');
  return `${now.toString(36)}${(bootCounter++).toString(36)}${noise}`;
}

const codeOf = (error: unknown) => (typeof error === 'object' && error !== null ? (error as { code?: unknown }).code : undefined);

export class ScanScheduler {
  private root: string | null = null;
  private inFlight: { token: string; root: string; at: number } | null = null;
  private queued = false;
  private seq = 0;
  private timer: unknown = null;
  private firstAt = 0;
  private disposed = false;
  private started = 0;

  constructor(private readonly options: SchedulerOptions) {}

  request(root: string, { immediate = false }: { immediate?: boolean } = {}): void {
    if (this.disposed || !root) return;
    if (root !== this.root) {
      this.cancel();
      this.root = root;
      this.start();
      return;
    }
    const { timers } = this.options;
    if (immediate) {
      this.clearTimer();
      if (this.inFlight) this.queued = true;
      else this.start();
      return;
    }
    if (this.timer === null) this.firstAt = timers.now();
    else timers.clearTimeout(this.timer);
    const delay = Math.max(0, Math.min(SCAN_DEBOUNCE_MS, this.firstAt + SCAN_MAX_WAIT_MS - timers.now()));
    this.timer = timers.setTimeout(() => this.fire(), delay);
  }

  cancel(): void {
    this.clearTimer();
    const running = this.inFlight;
    if (!running) return;
    this.inFlight = null;
    this.queued = false;
    const { key, cancel } = this.options;
    queueMicrotask(() => {
      try {
        cancel(key, running.token).catch(() => {});
      } catch {
        // A cancel that cannot even be sent changes nothing: the late answer is dropped anyway.
      }
    });
  }

  reset(): void {
    this.cancel();
    this.root = null;
  }

  dispose(): void {
    this.reset();
    this.disposed = true;
  }

  state() {
    return { root: this.root, inFlight: this.inFlight !== null, queued: this.queued, pending: this.timer !== null, started: this.started };
  }

  private clearTimer(): void {
    if (this.timer !== null) this.options.timers.clearTimeout(this.timer);
    this.timer = null;
    this.firstAt = 0;
  }

  private fire(): void {
    this.timer = null;
    this.firstAt = 0;
    if (this.inFlight) this.queued = true;
    else this.start();
  }

  private start(): void {
    this.clearTimer();
    const root = this.root;
    if (root === null) return;
    this.seq++;
    this.started++;
    const { key, bootId, timers } = this.options;
    const token = `${bootId}:${key}:${this.seq}`;
    this.inFlight = { token, root, at: timers.now() };
    const ticket: ScanTicket = { token, root };
    this.options.onStart(ticket);
    queueMicrotask(() => {
      let call: Promise<unknown>;
      try {
        call = this.options.scan(key, token, root);
      } catch (error) {
        call = Promise.reject(error);
      }
      call.then(
        (result) => this.finish(ticket, () => {
          if (result !== null && typeof result === 'object' && (result as { root?: unknown }).root === this.root) this.options.onResult(result, ticket);
        }),
        (error: unknown) => this.finish(ticket, () => {
          if (codeOf(error) !== 'cancelled') this.options.onError(error, ticket);
        }),
      );
    });
  }

  private finish(ticket: ScanTicket, deliver: () => void): void {
    if (this.disposed || this.inFlight?.token !== ticket.token) return;
    this.inFlight = null;
    try {
      deliver();
    } finally {
      if (this.queued && !this.disposed) {
        this.queued = false;
        this.start();
      }
    }
  }
}
