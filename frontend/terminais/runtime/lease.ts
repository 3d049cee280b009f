// The page's side of a terminal's view lease: the right to size the terminal, held by one viewer
// at a time. Every answer is checked against `epoch` (raised by each release and invalidation) and
// every view against its revision, so a late answer never undoes a newer state.

import type { TerminalSize } from '../surface/surface';
import type { TimerApi } from './events';

export interface TerminalView {
  id: number;
  cols: number;
  rows: number;
  owner: 'local' | 'remote';
  leaseId: number;
  revision: number;
}

export interface LeaseLink {
  send<T>(command: string, args: Record<string, unknown>): Promise<T>;
  applyView(view: TerminalView): void;
  changed(): void;
  // Whether renewals wait for now: on the desktop page while nobody is at the window, since the
  // desktop's lease never expires and a renewal would only wake both sides and every phone.
  resting?(): boolean;
}

export const RENEW_INTERVAL_MS = 5000;

export function isTerminalView(value: unknown): value is TerminalView {
  if (typeof value !== 'object' || value === null) return false;
  const view = value as Record<string, unknown>;
  return typeof view.id === 'number' && typeof view.revision === 'number';
}

function sameView(a: TerminalView, b: TerminalView): boolean {
  return a.cols === b.cols && a.rows === b.rows && a.owner === b.owner && a.leaseId === b.leaseId;
}

export class ViewLease {
  latest: TerminalView | null = null;
  leaseId: number | null = null;
  size: TerminalSize | null = null;
  epoch = 0;
  invalidated = false;
  private timer: unknown = null;
  private pending: Promise<TerminalView | null> | null = null;

  constructor(
    readonly id: number,
    private readonly link: LeaseLink,
    private readonly timers: TimerApi,
  ) {}

  get owns(): boolean {
    return this.leaseId !== null && this.latest !== null && this.latest.leaseId === this.leaseId;
  }

  receive(view: unknown): void {
    if (this.invalidated || !isTerminalView(view) || view.id !== this.id) return;
    if (view.revision <= (this.latest?.revision ?? -1)) return;
    const before = this.latest;
    const owned = this.owns;
    this.latest = view;
    if (this.leaseId !== null && view.leaseId !== this.leaseId) {
      this.leaseId = null;
      this.stopTimer();
    }
    this.link.applyView(view);
    // Every renewal comes back as the same view under a new revision: the views are told only
    // of a view they would draw otherwise.
    if (!before || owned !== this.owns || !sameView(before, view)) this.link.changed();
  }

  // The terminal took this size of its own (the desktop page's fit, which it sends with
  // pty_resize): the renewals carry it from now on, so none of them sizes the terminal back.
  noteSize(size: TerminalSize): void {
    if (!this.invalidated) this.size = { ...size };
  }

  claim(size: TerminalSize): Promise<TerminalView | null> {
    if (this.invalidated) return Promise.resolve(null);
    if (this.owns && this.size && this.size.cols === size.cols && this.size.rows === size.rows) return Promise.resolve(this.latest);
    this.size = { ...size };
    if (this.owns) return this.renew(size);
    if (this.pending) return this.pending;
    const epoch = this.epoch;
    const claim = this.link
      .send<TerminalView>('pty_view_claim', { id: this.id, cols: size.cols, rows: size.rows })
      .then((answer) => {
        if (this.invalidated) return null;
        if (this.epoch !== epoch) {
          if (isTerminalView(answer)) this.link.send('pty_view_release', { id: this.id, leaseId: answer.leaseId }).catch(() => {});
          return null;
        }
        if (!isTerminalView(answer) || answer.revision < (this.latest?.revision ?? -1)) return null;
        this.leaseId = answer.leaseId;
        this.receive(answer);
        this.link.changed();
        if (this.owns) this.startTimer();
        return answer;
      })
      .finally(() => {
        if (this.pending === claim) this.pending = null;
      });
    this.pending = claim;
    return claim;
  }

  async renew(size: TerminalSize): Promise<TerminalView | null> {
    this.size = { ...size };
    if (!this.owns) return null;
    const epoch = this.epoch;
    const leaseId = this.leaseId;
    try {
      const answer = await this.link.send<TerminalView>('pty_view_renew', { id: this.id, leaseId, cols: size.cols, rows: size.rows });
      if (this.epoch === epoch) this.receive(answer);
      return answer;
    } catch (error) {
      if (this.epoch === epoch && this.leaseId === leaseId) {
        this.leaseId = null;
        this.stopTimer();
        this.link.changed();
      }
      throw error;
    }
  }

  // The size the terminal now has; renewed only while the page holds the view.
  resize(size: TerminalSize): Promise<TerminalView | null> {
    return this.renew(size);
  }

  release(): void {
    if (this.invalidated) return;
    const held = this.leaseId;
    this.epoch++;
    this.leaseId = null;
    this.stopTimer();
    this.link.changed();
    if (held !== null) this.link.send('pty_view_release', { id: this.id, leaseId: held }).catch(() => {});
  }

  // Someone is back at the window: a renewal that waited goes out now, and the timer runs again.
  wake(): void {
    if (this.invalidated || !this.owns || this.timer !== null) return;
    this.startTimer();
    if (this.size) this.renew(this.size).catch(() => {});
  }

  invalidate(): void {
    if (this.invalidated) return;
    this.invalidated = true;
    this.epoch++;
    this.leaseId = null;
    this.latest = null;
    this.pending = null;
    this.stopTimer();
    this.link.changed();
  }

  private startTimer(): void {
    this.stopTimer();
    const tick = () => {
      this.timer = null;
      if (this.link.resting?.()) return;
      this.timer = this.timers.setTimeout(tick, RENEW_INTERVAL_MS);
      if (this.size) this.renew(this.size).catch(() => {});
    };
    this.timer = this.timers.setTimeout(tick, RENEW_INTERVAL_MS);
  }

  private stopTimer(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
