// The words the page shows for the network: the state label, the tunnel's failure codes, the
// labels of checks, address kinds and port-mapping protocols, and how long ago a phone was seen.

import { getLocale, t } from '../../shared/locale';
import type { NetworkStatus } from '../networkStatus';
import {
  DIAGNOSTIC_CHECKS,
  STATE_TONES,
  networkStateWord,
  reserveState,
  snapshotReserve,
  type DirectWord,
  type PublicNetworkWord,
  type ReserveState,
  type TunnelSnapshot,
} from './model';

const STATE_KEYS = {
  reconnecting: 'desktop.tunnel.reconnecting',
  problem: 'desktop.tunnel.problem',
  accessible: 'desktop.tunnel.accessible',
  reserve: 'desktop.tunnel.reservePreparing',
  pairable: 'desktop.tunnel.pairable',
  off: 'desktop.tunnel.off',
  starting: 'desktop.tunnel.starting',
} as const;

export function networkStatus(snapshot: TunnelSnapshot): NetworkStatus {
  const state = networkStateWord(snapshot);
  const progress = reserveState(snapshotReserve(snapshot)).progress;
  return { state, tone: STATE_TONES[state], label: t(STATE_KEYS[state], { progress }) };
}

const camel = (word: string): string => word.replace(/_([a-z0-9])/g, (_whole, letter: string) => letter.toUpperCase());

// Every failure code the tunnel program and its supervisor report; each has its own message.
const TUNNEL_ERROR_CODES = new Set([
  'args_invalid',
  'command_sensitive',
  'command_unknown',
  'device_invalid',
  'device_not_found',
  'doctor_invalid',
  'doctor_unavailable',
  'edge_stopped',
  'internal',
  'keyring_unavailable',
  'net_not_ready',
  'pair_consumed',
  'pair_denied',
  'pair_expired',
  'pair_internal',
  'pair_secret_mismatch',
  'pair_timeout',
  'pair_unknown',
  'payload_invalid',
  'rpc_invalid',
  'tunnel_disconnected',
  'tunnel_handshake',
  'tunnel_internal',
  'tunnel_restart_limit',
  'tunnel_start',
  'tunnel_state',
  'tunnel_stopped',
  'tunnel_stopping',
  'tunnel_timeout',
  'tunnel_unavailable',
]);

const field = (value: unknown, name: string): unknown =>
  typeof value === 'object' && value !== null ? (value as Record<string, unknown>)[name] : undefined;

// The code of a tunnel failure: its own, else that of the error it carries.
export function tunnelErrorCode(error: unknown): string | undefined {
  const code = field(error, 'code') ?? field(field(error, 'error'), 'code');
  return typeof code === 'string' ? code : undefined;
}

export function tunnelErrorMessage(error: unknown): string {
  if (typeof error !== 'object' || error === null) {
    const said = error === undefined || error === null ? '' : String(error);
    return said === '' ? t('desktop.tunnel.noResponse') : said;
  }
  const code = tunnelErrorCode(error);
  if (code !== undefined && TUNNEL_ERROR_CODES.has(code)) return t(`desktop.tunnel.error.${camel(code)}`);
  const message = field(error, 'message') ?? field(field(error, 'error'), 'message');
  if (typeof message === 'string' && message !== '') return message;
  const said = String(error);
  return said === '' ? t('desktop.tunnel.noResponse') : said;
}

const KNOWN_CHECKS = new Set<string>(DIAGNOSTIC_CHECKS);

// A check this page does not know shows its id.
export const checkLabel = (id: string): string => (KNOWN_CHECKS.has(id) ? t(`desktop.access.check.${camel(id)}`) : id);

const CANDIDATE_KINDS = new Set(['lan', 'ipv6', 'mapped', 'reflexive']);

export const candidateLabel = (kind: string): string => (CANDIDATE_KINDS.has(kind) ? t(`desktop.access.candidate.${kind}`) : kind);

// The protocols' own names, the same in every language.
const MAPPING_PROTOCOLS: Readonly<Record<string, string>> = { pcp: 'PCP', natpmp: 'NAT-PMP', upnp: 'UPnP' };

export const mappingLabel = (protocol: string): string =>
  Object.hasOwn(MAPPING_PROTOCOLS, protocol) ? MAPPING_PROTOCOLS[protocol]! : t('desktop.access.mappingNone');

const RESERVE_KEYS = {
  ready: 'desktop.access.reserveReady',
  failed: 'desktop.access.reserveFailed',
  disabled: 'desktop.access.reserveDisabled',
  preparing: 'desktop.access.reservePreparing',
} as const;

export const reserveText = (reserve: ReserveState): string => t(RESERVE_KEYS[reserve.state], { progress: reserve.progress });

const DIRECT_KEYS = {
  ready: 'desktop.access.directReady',
  failed: 'desktop.access.directFailed',
  preparing: 'desktop.access.directPreparing',
} as const;

export const directText = (direct: DirectWord): string => t(DIRECT_KEYS[direct]);

const PUBLIC_NETWORK_KEYS = {
  active: 'desktop.access.networkActive',
  preparing: 'desktop.access.networkPreparing',
  off: 'desktop.access.networkOff',
  failed: 'desktop.access.networkFailed',
} as const;

export const publicNetworkText = (state: PublicNetworkWord): string => t(PUBLIC_NETWORK_KEYS[state]);

const MINUTE_MS = 60_000;
const HOUR_MS = 60 * MINUTE_MS;
const DAY_MS = 24 * HOUR_MS;

// How long ago an instant was; one in the future counts as now.
export function relativeTime(iso: string, now = Date.now()): string {
  const at = Date.parse(iso);
  if (!Number.isFinite(at)) return t('desktop.time.noRecord');
  const ago = Math.max(0, now - at);
  if (ago < MINUTE_MS) return t('desktop.time.now');
  if (ago < HOUR_MS) return t('desktop.time.minutesAgo', { count: Math.floor(ago / MINUTE_MS) });
  if (ago < DAY_MS) return t('desktop.time.hoursAgo', { count: Math.floor(ago / HOUR_MS) });
  return new Intl.DateTimeFormat(getLocale(), { dateStyle: 'short', timeStyle: 'short' }).format(at);
}

export const shortTime = (at: number): string => new Intl.DateTimeFormat(getLocale(), { timeStyle: 'short' }).format(at);
