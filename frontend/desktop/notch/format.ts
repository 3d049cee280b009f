// The usage bar's readings as the page shows them: bands, percentages, reset and elapsed times,
// window and group labels, status messages and session lines, in the current locale.

import { getLocale, hasKey, t, tWord } from '../../shared/locale';
import type { NotchPreferences, ResetTimeFormat } from './prefs';
import { DEFAULT_CRITICAL_LIMIT, DEFAULT_WATCH_LIMIT } from './prefs';
import type { LimitWindow, NotchSession, ProviderSnapshot } from './panel';

const MISSING = '—';

export type Band = 'none' | 'exhausted' | 'critical' | 'watch' | 'ample';

export interface Limits {
  watchLimit: number;
  criticalLimit: number;
}

const DEFAULT_LIMITS: Limits = { watchLimit: DEFAULT_WATCH_LIMIT, criticalLimit: DEFAULT_CRITICAL_LIMIT };

// Tested in this order, so a critical limit below the watch limit leaves nothing amber.
export function bandOf(fraction: number | null | undefined, limits: Limits = DEFAULT_LIMITS): Band {
  if (typeof fraction !== 'number' || !Number.isFinite(fraction)) return 'none';
  if (fraction >= 1) return 'exhausted';
  if (fraction >= limits.criticalLimit) return 'critical';
  if (fraction >= limits.watchLimit) return 'watch';
  return 'ample';
}

const oneDecimal = (value: number) => new Intl.NumberFormat(getLocale(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(value);
const whole = (value: number) => new Intl.NumberFormat(getLocale(), { maximumFractionDigits: 0 }).format(Math.round(value) || 0);

// One decimal only where a whole number would mislead: a trace of use that would read "0", and a
// limit nearly reached that would read "100".
export function percentText(fraction: number | null | undefined): string {
  if (typeof fraction !== 'number' || !Number.isFinite(fraction)) return MISSING;
  const percent = fraction * 100;
  if (percent > 0 && percent < 0.1) return `<${oneDecimal(0.1)}`;
  if ((percent >= 0.1 && percent < 1) || (percent > 99 && percent < 100)) return oneDecimal(percent);
  return whole(percent);
}

// Derived and manual readings are estimates.
export function usedText(window: Pick<LimitWindow, 'usedFraction'>, fidelity: string): string {
  const fraction = window.usedFraction;
  if (fraction === null || !Number.isFinite(fraction)) return t('desktop.notch.card.noReading');
  return t('desktop.notch.card.used', {
    qualifier: fidelity === 'derived' || fidelity === 'manual' ? '~' : '',
    used: percentText(fraction),
    left: fraction >= 1 ? '0' : percentText(1 - fraction),
  });
}

const MINUTE_MS = 60_000;
const DAY_MS = 86_400_000;

const midnight = (at: number) => {
  const day = new Date(at);
  day.setHours(0, 0, 0, 0);
  return day.getTime();
};

const timeOfDay = (at: number) => new Intl.DateTimeFormat(getLocale(), { hour: 'numeric', minute: '2-digit' }).format(at);

export function resetText(resetsAtMs: number | null | undefined, now: number, format: ResetTimeFormat): string {
  if (typeof resetsAtMs !== 'number' || !Number.isFinite(resetsAtMs) || resetsAtMs <= 0) return '';
  const seconds = Math.round((resetsAtMs - now) / 1000);
  if (seconds <= 0) return t('desktop.notch.reset.renewing');
  const minutes = Math.max(1, Math.round(seconds / 60));
  if (format === 'remaining') {
    const hours = Math.floor(minutes / 60);
    const days = Math.floor(hours / 24);
    if (days === 1) return t('desktop.notch.reset.inDay', { hours: hours % 24 });
    if (days > 1) return t('desktop.notch.reset.inDays', { days, hours: hours % 24 });
    if (hours > 0) return t('desktop.notch.reset.inHours', { hours, minutes: minutes % 60 });
    return t('desktop.notch.reset.inMinutes', { minutes });
  }
  if (minutes < 60) return t('desktop.notch.reset.inMinutes', { minutes });
  // Rounded, since a day that changes clocks is not 24 hours long.
  const days = Math.round((midnight(resetsAtMs) - midnight(now)) / DAY_MS);
  if (days >= 7) return t('desktop.notch.reset.date', { date: new Intl.DateTimeFormat(getLocale(), { day: 'numeric', month: 'short' }).format(resetsAtMs) });
  if (days === 0) return t('desktop.notch.reset.today', { time: timeOfDay(resetsAtMs) });
  if (days === 1) return t('desktop.notch.reset.tomorrow', { time: timeOfDay(resetsAtMs) });
  return t('desktop.notch.reset.weekday', { weekday: new Intl.DateTimeFormat(getLocale(), { weekday: 'short' }).format(resetsAtMs), time: timeOfDay(resetsAtMs) });
}

const NOW_SECONDS = 45;

// A missing instant counts as now.
export function elapsedText(instant: number | null | undefined, now: number): string {
  const seconds = Math.max(0, Math.round((now - (typeof instant === 'number' && Number.isFinite(instant) ? instant : now)) / 1000));
  if (seconds < NOW_SECONDS) return t('desktop.notch.elapsed.now');
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return t('desktop.notch.elapsed.minutes', { minutes });
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? t('desktop.notch.elapsed.hours', { hours }) : t('desktop.notch.elapsed.hoursMinutes', { hours, minutes: rest });
}

// How old a reading is, for the card of a stale account.
export function ageText(fetchedAtMs: number | null | undefined, now: number): string {
  if (typeof fetchedAtMs !== 'number' || !(fetchedAtMs > 0)) return '';
  if (now - fetchedAtMs < NOW_SECONDS * 1000) return t('desktop.notch.elapsed.now');
  return t('desktop.notch.age', { elapsed: elapsedText(fetchedAtMs, now) });
}

export function durationLabel(durationMs: number | null | undefined): string {
  if (typeof durationMs !== 'number' || !(durationMs > 0)) return '';
  const minutes = Math.round(durationMs / MINUTE_MS);
  if (minutes < 60) return t('desktop.notch.window.minutes', { minutes });
  const hours = Math.round(durationMs / 3_600_000);
  if (hours < 24) return t('desktop.notch.window.hours', { hours });
  const days = Math.round(durationMs / DAY_MS);
  if (days === 7) return t('desktop.notch.window.weekly');
  if (days === 30) return t('desktop.notch.window.monthly');
  return t('desktop.notch.window.days', { days });
}

const WINDOW_WORDS = new Set(['session', 'weeklyAll', 'perModel', 'longWindow']);

export function windowLabel(window: Pick<LimitWindow, 'id' | 'label' | 'durationMs'>): string {
  const label = window.label.trim();
  if (WINDOW_WORDS.has(label)) return t(`desktop.notch.window.${label}`);
  if (label !== '' && label !== 'duration') return label;
  return durationLabel(window.durationMs) || window.id;
}

export const groupHeading = (group: string): string => (group === 'codeReview' ? t('desktop.notch.group.codeReview') : group);

export const providerName = (provider: string): string => tWord('desktop.notch.provider.', provider);

const lastComponent = (path: string | null): string => (path ?? '').split(/[/\\]/).filter(Boolean).pop() ?? '';

const MESSAGE_CODES: Readonly<Record<string, string>> = {
  nothingMetered: 'desktop.notch.status.unsupported',
  timeout: 'desktop.notch.error.timeout',
  http: 'desktop.notch.error.http',
  network: 'desktop.notch.error.network',
  curlMissing: 'desktop.notch.error.curlMissing',
};

// What a card says instead of the windows when the account has none.
export function statusMessage(snapshot: Pick<ProviderSnapshot, 'provider' | 'configDir' | 'label' | 'status'>): string {
  const { status } = snapshot;
  switch (status.kind) {
    case 'needsAuth':
      return t(snapshot.provider === 'codex' ? 'desktop.notch.status.needsAuthCodex' : 'desktop.notch.status.needsAuthClaude', {
        folder: lastComponent(snapshot.configDir) || snapshot.label,
      });
    case 'signedOutByOwner':
      return t('desktop.notch.status.signedOut');
    case 'accessDenied':
      return t('desktop.notch.status.accessDenied');
    case 'unsupported': {
      const code = status.message !== null ? MESSAGE_CODES[status.message] : undefined;
      return code ? t(code) : (status.message ?? t('desktop.notch.status.unsupported'));
    }
    case 'error': {
      const { message, detail } = status;
      if (message === 'http' && detail) return t('desktop.notch.error.httpStatus', { detail });
      if (message === 'network' && detail) return t('desktop.notch.error.networkDetail', { detail });
      const code = message !== null ? MESSAGE_CODES[message] : undefined;
      if (code) return t(code);
      return message ? t('desktop.notch.status.error', { message }) : t('desktop.notch.status.errorShort');
    }
    default:
      return t('desktop.notch.status.waiting');
  }
}

const HOST_WORDS = new Set(['terminal', 'desktop', 'vscode', 'agent', 'rollout']);

// What the agent asks for while it waits; otherwise where it runs and in which folder.
export function sessionDetail(session: Pick<NotchSession, 'waitingFor' | 'detail' | 'cwd'>): string {
  const waiting = session.waitingFor.trim();
  if (waiting !== '') return waiting;
  const host = HOST_WORDS.has(session.detail) ? t(`desktop.notch.detail.${session.detail}`) : session.detail;
  const folder = lastComponent(session.cwd);
  if (folder === '') return host;
  return host === '' ? folder : t('desktop.notch.detail.withFolder', { host, folder });
}

export function sessionStateLabel(state: string): string {
  const key = `desktop.notch.state.${state}`;
  return t(hasKey(key) ? key : 'desktop.notch.state.idle');
}

export interface Reading {
  headline: LimitWindow | null;
  fraction: number | null;
  hasReading: boolean;
  stale: boolean;
  band: Band;
}

export function readingOf(snapshot: ProviderSnapshot, prefs: NotchPreferences | null): Reading {
  const headline = snapshot.windows.find((window) => window.id === snapshot.headlineId) ?? null;
  const fraction = headline?.usedFraction ?? null;
  const hasReading = snapshot.windows.length > 0;
  return {
    headline,
    fraction,
    hasReading,
    stale: !hasReading || snapshot.status.kind === 'stale',
    band: bandOf(fraction, prefs ?? DEFAULT_LIMITS),
  };
}

export const RING_RADIUS = 18;
const CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS;

// The arc's dash pattern: the used part of the circle, then the whole circle as the gap.
export function ringDash(fraction: number): string {
  const length = Math.min(Math.max(fraction, 0), 1) * CIRCUMFERENCE;
  return `${length.toFixed(3)} ${CIRCUMFERENCE.toFixed(3)}`;
}

// A reading of 0 still shows a sliver, so the bar reads as a bar.
export function barWidthPercent(fraction: number | null): number {
  return fraction === null ? 0 : Math.min(Math.max(fraction * 100, 2), 100);
}

const TOOLBAR_HEIGHT = 52;
const CARD_MARGIN = 10;
const CARD_WIDTH = 248;
const CARD_MAX_HEIGHT = 420;
const BAR_WIDTH = 84;

export interface CardPlace {
  right: number;
  width: number;
  maxHeight: number;
  top: number;
}

// Beside the bar, level with the hovered ring, and never past the toolbar or the window's bottom.
export function cardPlace(window: { width: number; height: number }, barLeft: number | null, cellTop: number): CardPlace {
  const left = barLeft ?? window.width - BAR_WIDTH;
  const maxHeight = Math.min(window.height - TOOLBAR_HEIGHT - 2 * CARD_MARGIN, CARD_MAX_HEIGHT);
  const highest = TOOLBAR_HEIGHT + CARD_MARGIN;
  const lowest = Math.max(highest, window.height - maxHeight - CARD_MARGIN);
  return { right: window.width - left + CARD_MARGIN, width: CARD_WIDTH, maxHeight, top: Math.min(Math.max(cellTop, highest), lowest) };
}
