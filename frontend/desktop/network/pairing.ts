// The pairing window behind the pairing dialog: while the dialog is open and the network can pair,
// one window of ten minutes runs in which the code is renewed every 90 seconds, every code ending
// at the window's one deadline. It follows the tunnel client's pair events for the current code.
//
// The pairing code carries the pairing secret. It lives only here and in the dialog's canvas:
// never in the view state, and it is dropped as soon as it cannot be used any more (a new code,
// an expired window, a completed pairing, the dialog closed).

import { t } from '../../shared/locale';
import { PAIR_WINDOW_SECONDS, type PairEvent, type TunnelClient } from './client';
import { canPair, isRecord, normaliseTorStatus, type TorStatus } from './model';
import { tunnelErrorMessage } from './texts';

export const ROTATION_SECONDS = 90;
export const COUNTDOWN_TICK_MS = 250;
export const QR_SIZE_PX = 280;

export type PairPhase = 'idle' | 'loading' | 'ready' | 'expired' | 'error';

export interface Countdown {
  rotationSeconds: number;
  expirySeconds: number;
}

// What the dialog draws; the code itself is read apart, through `payload`.
export interface PairingView {
  phase: PairPhase;
  pairId: string | null;
  rotation: number;
  countdown: Countdown;
  // A window runs: its deadline is known.
  inWindow: boolean;
  error: string;
  // Grows with every new code, so the dialog knows when to draw again.
  codeVersion: number;
  hasCode: boolean;
  // The last pair event of the current code.
  event: PairEvent | null;
  completed: boolean;
  reserve: TorStatus | null;
}

export type PairingTunnel = Pick<TunnelClient, 'beginPair' | 'cancelPair' | 'decidePair' | 'clearPairEvent' | 'getState' | 'subscribe'>;

// An instant of the tunnel program in epoch ms: numbers below 10^12 are seconds, larger ones
// milliseconds, a text of digits is such a number, any other text a date. Anything not after
// the epoch counts as no instant.
export function instantMs(value: unknown): number | null {
  let at: number;
  if (typeof value === 'number') at = value;
  else if (typeof value === 'string' && /^\d+$/.test(value)) at = Number(value);
  else if (typeof value === 'string') return positive(Date.parse(value));
  else return null;
  if (!Number.isFinite(at)) return null;
  return positive(at < 1e12 ? at * 1000 : at);
}

const positive = (at: number): number | null => (Number.isFinite(at) && at > 0 ? at : null);

export const secondsUntil = (instant: number | null, now: number): number =>
  instant === null ? 0 : Math.max(0, Math.ceil((instant - now) / 1000));

// Minutes, a colon and two-digit seconds: "1:30", "0:05", "10:00".
export function formatCountdown(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// The rotation a code asks for: a number of at least one second, else 90.
export function rotationOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value !== 0 ? Math.max(1, value) : ROTATION_SECONDS;
}

interface CurrentPair {
  pairId: string;
  rotation: number;
  reserve: TorStatus | null;
}

type Approval = 'none' | 'pending' | 'approved';

const ignore = (): void => {};

export function createPairingWindow(tunnel: PairingTunnel) {
  let open = false;
  let running = false;
  let phase: PairPhase = 'idle';
  let pair: CurrentPair | null = null;
  let payload: string | null = null;
  let codeVersion = 0;
  let codeStartedAt = 0;
  let deadline = 0;
  let countdown: Countdown = { rotationSeconds: ROTATION_SECONDS, expirySeconds: 0 };
  let error = '';
  let event: PairEvent | null = null;
  let completed = false;
  // A phone that scanned the code waits for the user's answer; the code is not renewed under it.
  let approval: Approval = 'none';
  let rotationDue = false;
  let rotationTimer: ReturnType<typeof setTimeout> | undefined;
  let tickTimer: ReturnType<typeof setInterval> | undefined;
  // Bumped by every request and by leaving: an answer whose token changed is stale.
  let token = 0;
  let seenPairEvent: PairEvent | null = null;
  const listeners = new Set<() => void>();

  const build = (): PairingView => ({
    phase,
    pairId: pair?.pairId ?? null,
    rotation: pair?.rotation ?? ROTATION_SECONDS,
    countdown,
    inWindow: deadline !== 0,
    error,
    codeVersion,
    hasCode: payload !== null,
    event,
    completed,
    reserve: pair?.reserve ?? null,
  });
  let view = build();
  const notify = (): void => {
    view = build();
    for (const listener of [...listeners]) listener();
  };

  const windowSecondsLeft = (now = Date.now()): number => Math.min(PAIR_WINDOW_SECONDS, secondsUntil(deadline === 0 ? null : deadline, now));

  function clearRotation(): void {
    clearTimeout(rotationTimer);
    rotationTimer = undefined;
  }
  function stopTick(): void {
    clearInterval(tickTimer);
    tickTimer = undefined;
  }

  function recount(now = Date.now()): void {
    const rotation = pair?.rotation ?? ROTATION_SECONDS;
    countdown = {
      rotationSeconds: Math.max(0, Math.ceil((codeStartedAt + rotation * 1000 - now) / 1000)),
      expirySeconds: windowSecondsLeft(now),
    };
  }

  function expire(): void {
    phase = 'expired';
    payload = null;
    clearRotation();
    stopTick();
  }

  function fail(message: string): void {
    error = message;
    phase = 'error';
    payload = null;
  }

  // A failure of work started under the token `mine`; the failure of stale work is not shown.
  function failed(mine: number, failure: unknown): void {
    if (mine !== token) return;
    fail(tunnelErrorMessage(failure));
    notify();
  }

  function tick(): void {
    if (!pair || completed) return;
    const before = countdown;
    recount();
    if (countdown.expirySeconds === 0 && phase === 'ready') expire();
    if (before.rotationSeconds !== countdown.rotationSeconds || before.expirySeconds !== countdown.expirySeconds || phase === 'expired') notify();
  }

  function rotate(): void {
    rotationTimer = undefined;
    if (approval !== 'none') {
      rotationDue = true;
      return;
    }
    void requestCode(false);
  }

  function resumeIfDue(): void {
    if (rotationDue && running && !completed) void requestCode(false);
  }

  function take(answer: unknown, first: boolean): void {
    const record = isRecord(answer) ? answer : {};
    const pairId = typeof record.pairId === 'string' ? record.pairId : '';
    if (pairId === '' || typeof record.payload !== 'string' || record.payload === '') {
      if (pairId !== '') tunnel.cancelPair(pairId).catch(ignore);
      pair = null;
      fail(t('desktop.tunnel.error.payloadInvalid'));
      notify();
      return;
    }
    const now = Date.now();
    pair = { pairId, rotation: rotationOf(record.rotateAfterSeconds), reserve: isRecord(record.reserve) ? normaliseTorStatus(record.reserve) : null };
    payload = record.payload;
    codeVersion += 1;
    codeStartedAt = now;
    if (first || deadline === 0) deadline = instantMs(record.expiresAt) ?? now + PAIR_WINDOW_SECONDS * 1000;
    event = null;
    approval = 'none';
    recount(now);
    if (countdown.expirySeconds === 0) {
      expire();
    } else {
      phase = 'ready';
      const delay = Math.min(pair.rotation, countdown.expirySeconds);
      if (delay > 0) rotationTimer = setTimeout(rotate, delay * 1000);
      if (tickTimer === undefined) tickTimer = setInterval(tick, COUNTDOWN_TICK_MS);
    }
    notify();
  }

  async function requestCode(first: boolean): Promise<void> {
    clearRotation();
    rotationDue = false;
    const ttlSeconds = first ? PAIR_WINDOW_SECONDS : windowSecondsLeft();
    if (ttlSeconds === 0) {
      expire();
      notify();
      return;
    }
    phase = 'loading';
    error = '';
    const previous = pair;
    pair = null;
    event = null;
    notify();
    if (previous) tunnel.cancelPair(previous.pairId).catch(ignore);
    const mine = ++token;
    let answer: unknown;
    try {
      answer = await tunnel.beginPair({ ttlSeconds });
    } catch (failure) {
      failed(mine, failure);
      return;
    }
    if (mine !== token) {
      // The dialog closed, or a newer request replaced this one, while it was on its way.
      if (isRecord(answer) && typeof answer.pairId === 'string') tunnel.cancelPair(answer.pairId).catch(ignore);
      return;
    }
    take(answer, first);
  }

  function begin(): void {
    running = true;
    deadline = 0;
    void requestCode(true);
  }

  function leave(): void {
    running = false;
    token += 1;
    clearRotation();
    stopTick();
    if (pair && !completed) tunnel.cancelPair(pair.pairId).catch(ignore);
    tunnel.clearPairEvent();
    pair = null;
    payload = null;
    deadline = 0;
    error = '';
    event = null;
    completed = false;
    approval = 'none';
    rotationDue = false;
    phase = 'idle';
    notify();
  }

  function pairEventChanged(next: PairEvent | null): void {
    const current = next && pair && next.data.pairId === pair.pairId ? next : null;
    if (current === event) return;
    event = current;
    if (current?.event === 'pair.requested') {
      approval = 'pending';
    } else if (current?.event === 'pair.completed') {
      // The code is used up: nothing more is renewed, and the success view stays.
      if (isRecord(current.data.device)) {
        completed = true;
        payload = null;
        clearRotation();
        stopTick();
      }
    } else if (current?.event === 'pair.failed' || approval === 'pending') {
      approval = 'none';
      resumeIfDue();
    }
    notify();
  }

  function follow(): void {
    const state = tunnel.getState();
    const wanted = open && canPair(state.snapshot);
    if (wanted && !running) begin();
    else if (!wanted && running) leave();
    if (state.pairEvent !== seenPairEvent) {
      seenPairEvent = state.pairEvent;
      pairEventChanged(state.pairEvent);
    }
  }
  const unsubscribe = tunnel.subscribe(follow);

  return {
    view: (): PairingView => view,
    // The current code's text, for drawing it; null when there is none.
    payload: (): string | null => payload,
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    setOpen(next: boolean): void {
      open = next;
      follow();
    },
    // A fresh window with a fresh code, after a failure or an expired window.
    async generateAnother(): Promise<void> {
      if (!running) return;
      clearRotation();
      rotationDue = false;
      phase = 'loading';
      error = '';
      notify();
      const mine = ++token;
      if (pair && !completed) {
        try {
          await tunnel.cancelPair(pair.pairId);
        } catch (failure) {
          failed(mine, failure);
          return;
        }
        if (mine !== token) return;
      }
      pair = null;
      payload = null;
      completed = false;
      deadline = 0;
      await requestCode(true);
    },
    async decide(approve: boolean): Promise<void> {
      if (!pair) return;
      const pairId = pair.pairId;
      const mine = token;
      phase = 'loading';
      notify();
      try {
        await tunnel.decidePair(pairId, approve);
      } catch (failure) {
        failed(mine, failure);
        return;
      }
      if (mine !== token) return;
      approval = approve ? 'approved' : 'none';
      if (windowSecondsLeft() > 0) phase = 'ready';
      else expire();
      notify();
      if (!approve) resumeIfDue();
    },
    // The canvas could not take the code.
    drawFailed(failure: unknown): void {
      fail(tunnelErrorMessage(failure));
      notify();
    },
    dispose(): void {
      unsubscribe();
      if (running) leave();
      listeners.clear();
    },
  };
}

export type PairingWindow = ReturnType<typeof createPairingWindow>;
