// The page's picture of the phone-access network: the tunnel program's status, reserve and device
// records read defensively (a field of the wrong type falls back to a harmless value), and the
// states derived from them that the toolbar, the sidebar, the pairing dialog and the Devices view
// show.

export type NetState = 'stopped' | 'starting' | 'ready' | 'degraded' | 'failed';
export type TorState = 'disabled' | 'starting' | 'bootstrapping' | 'ready' | 'failed';
export type Transport = 'direct' | 'tor';
export type Tone = 'ok' | 'busy' | 'bad' | 'idle';

export interface TorStatus {
  state: TorState;
  progress: number;
  onion: string;
  published: boolean;
  error: string;
}

export interface DesktopIdentity {
  id: string;
  name: string;
  publicKey: string;
  fingerprint: string;
}

export interface Candidate {
  kind: string;
  addr: string;
}

export interface NetStatus {
  state: NetState;
  desktop: DesktopIdentity | null;
  direct: {
    state: string;
    port: number | null;
    candidates: Candidate[];
    mapping: { protocol: string; external?: string };
    stun: { state: string; addr?: string };
  };
  tor: TorStatus;
  mdns: { state: string };
  edge: { state: string };
  sessions: SessionCounts;
  error: { code: string; message: string } | null;
}

export interface SessionCounts {
  direct: number;
  tor: number;
}

export type Startup = 'idle' | 'starting' | 'started' | 'failed';

export interface TunnelSnapshot {
  startup: Startup;
  // 'idle' until the tunnel supervisor says otherwise, then its last word.
  supervisor: string;
  net: NetStatus | null;
  tor: TorStatus | null;
}

export const INITIAL_SNAPSHOT: TunnelSnapshot = { startup: 'idle', supervisor: 'idle', net: null, tor: null };

export interface PairedDevice {
  id: string;
  name: string;
  model: string;
  platform: string;
  app: string;
  deviceKey: string;
  fingerprint: string;
  pairedAt: string;
  lastSeenAt: string;
  lastTransport: string;
  lastRemoteAddr: string;
  revoked: boolean;
  revokedAt: string | null;
  connected: boolean;
  transports: Transport[];
  sessions: SessionCounts;
}

export interface NetworkPreferences {
  desktopName: string | null;
  requireApproval: boolean;
  keepAwakeWhilePaired: boolean;
}

// The longest computer or phone name, in code points; the tunnel program refuses longer ones.
export const NAME_LIMIT = 48;

type Json = Record<string, unknown>;

export const isRecord = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback);
const recordOf = (value: unknown): Json => (isRecord(value) ? value : {});

// A count the tunnel program sends: a whole number not below 0.
function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

function oneOf<T extends string>(value: unknown, words: readonly T[], fallback: T): T {
  return (words as readonly unknown[]).includes(value) ? (value as T) : fallback;
}

const NET_STATES = ['stopped', 'starting', 'ready', 'degraded', 'failed'] as const;
const TOR_STATES = ['disabled', 'starting', 'bootstrapping', 'ready', 'failed'] as const;

export function normaliseTorStatus(value: unknown): TorStatus {
  const tor = recordOf(value);
  const progress = typeof tor.progress === 'number' && Number.isFinite(tor.progress) ? Math.floor(tor.progress) : 0;
  return {
    state: oneOf(tor.state, TOR_STATES, 'starting'),
    progress: Math.min(100, Math.max(0, progress)),
    onion: text(tor.onion),
    published: tor.published === true,
    error: text(tor.error),
  };
}

export function normaliseNetStatus(value: unknown): NetStatus {
  const status = recordOf(value);
  const direct = recordOf(status.direct);
  const desktop = isRecord(status.desktop)
    ? {
        id: text(status.desktop.id),
        name: text(status.desktop.name),
        publicKey: text(status.desktop.publicKey),
        fingerprint: text(status.desktop.fingerprint),
      }
    : null;
  const port = count(direct.port);
  const candidates = (Array.isArray(direct.candidates) ? direct.candidates : [])
    .filter((candidate): candidate is Json => isRecord(candidate) && typeof candidate.addr === 'string')
    .map((candidate) => ({ kind: text(candidate.kind), addr: candidate.addr as string }));
  const mapping = isRecord(direct.mapping)
    ? { protocol: text(direct.mapping.protocol, 'none'), ...(typeof direct.mapping.external === 'string' ? { external: direct.mapping.external } : {}) }
    : { protocol: 'none' };
  const stun = isRecord(direct.stun)
    ? { state: text(direct.stun.state, 'disabled'), ...(typeof direct.stun.addr === 'string' ? { addr: direct.stun.addr } : {}) }
    : { state: 'disabled' };
  const sessions = recordOf(status.sessions);
  const error = isRecord(status.error) ? { code: text(status.error.code), message: text(status.error.message) } : null;
  return {
    state: oneOf(status.state, NET_STATES, 'starting'),
    desktop,
    direct: { state: text(direct.state, 'stopped'), port: port === 0 ? null : port, candidates, mapping, stun },
    tor: normaliseTorStatus(status.tor),
    mdns: { state: text(recordOf(status.mdns).state, 'disabled') },
    edge: { state: text(recordOf(status.edge).state, 'stopped') },
    sessions: { direct: count(sessions.direct), tor: count(sessions.tor) },
    error,
  };
}

// A device record with its session counts settled: taken from `sessions` when the record has it,
// else one per listed transport, else one for the last transport of a device that says it is
// connected without listing any. `connected` and `transports` then follow the counts.
export function normaliseDevice(value: Json): PairedDevice {
  const listed = (Array.isArray(value.transports) ? value.transports : []).filter(
    (transport): transport is Transport => transport === 'direct' || transport === 'tor',
  );
  let sessions: SessionCounts;
  if (isRecord(value.sessions)) {
    sessions = { direct: count(value.sessions.direct), tor: count(value.sessions.tor) };
  } else {
    sessions = { direct: listed.includes('direct') ? 1 : 0, tor: listed.includes('tor') ? 1 : 0 };
    const last = value.lastTransport;
    if (value.connected === true && listed.length === 0 && (last === 'direct' || last === 'tor')) sessions[last] = 1;
  }
  const transports: Transport[] = [];
  if (sessions.direct > 0) transports.push('direct');
  if (sessions.tor > 0) transports.push('tor');
  return {
    id: text(value.id),
    name: text(value.name),
    model: text(value.model),
    platform: text(value.platform),
    app: text(value.app),
    deviceKey: text(value.deviceKey),
    fingerprint: text(value.fingerprint),
    pairedAt: text(value.pairedAt),
    lastSeenAt: text(value.lastSeenAt),
    lastTransport: text(value.lastTransport),
    lastRemoteAddr: text(value.lastRemoteAddr),
    revoked: value.revoked === true,
    revokedAt: typeof value.revokedAt === 'string' ? value.revokedAt : null,
    connected: sessions.direct + sessions.tor > 0,
    transports,
    sessions,
  };
}

// Revoked devices and entries without an id are left out.
export function normaliseDevices(value: unknown): PairedDevice[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((entry): entry is Json => isRecord(entry) && typeof entry.id === 'string' && entry.id !== '' && entry.revoked !== true)
    .map(normaliseDevice);
}

export function primaryTransport(device: PairedDevice): Transport | null {
  if (device.sessions.direct > 0) return 'direct';
  if (device.sessions.tor > 0) return 'tor';
  return null;
}

export const connectedPhones = (devices: readonly PairedDevice[]): number => devices.filter((device) => device.connected).length;

// Control characters become blanks; the name is trimmed and cut to its first 48 code points.
export function cleanName(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const cut = Array.from(value.replace(/\p{Cc}/gu, ' ').trim()).slice(0, NAME_LIMIT).join('').trimEnd();
  return cut === '' ? null : cut;
}

// What a stored preference switch means; a text or a number stands for true only as "true" or 1.
const isOn = (value: unknown): boolean => value === true || value === 1 || value === 'true';

export function normaliseNetworkPreferences(value: unknown): NetworkPreferences {
  const network = recordOf(value);
  return {
    desktopName: cleanName(network.desktopName),
    requireApproval: isOn(network.requireApproval),
    keepAwakeWhilePaired: isOn(network.keepAwakeWhilePaired),
  };
}

// The reserve the snapshot knows: its own copy, else the one inside the network status.
export const snapshotReserve = (snapshot: TunnelSnapshot): TorStatus | null => snapshot.tor ?? snapshot.net?.tor ?? null;

export type NetworkStateWord = 'reconnecting' | 'problem' | 'accessible' | 'reserve' | 'pairable' | 'off' | 'starting';

// The one word for the whole network; the first row that matches wins.
export function networkStateWord(snapshot: TunnelSnapshot): NetworkStateWord {
  const net = snapshot.net?.state;
  const reserve = snapshotReserve(snapshot);
  if (snapshot.supervisor === 'restarting') return 'reconnecting';
  if (snapshot.supervisor === 'failed' || snapshot.startup === 'failed' || net === 'failed' || net === 'degraded') return 'problem';
  if (net === 'ready' && reserve?.published === true) return 'accessible';
  if (net === 'ready' && reserve?.state === 'bootstrapping') return 'reserve';
  if (net === 'ready') return 'pairable';
  if (snapshot.supervisor === 'stopped' || net === 'stopped' || snapshot.startup === 'idle') return 'off';
  return 'starting';
}

export const STATE_TONES: Readonly<Record<NetworkStateWord, Tone>> = {
  reconnecting: 'busy',
  problem: 'bad',
  accessible: 'ok',
  reserve: 'busy',
  pairable: 'ok',
  off: 'idle',
  starting: 'busy',
};

export type ReserveWord = 'preparing' | 'ready' | 'failed' | 'disabled';

export interface ReserveState {
  state: ReserveWord;
  progress: number;
}

export function reserveState(tor: TorStatus | null): ReserveState {
  if (!tor) return { state: 'preparing', progress: 0 };
  if (tor.published) return { state: 'ready', progress: 100 };
  if (tor.state === 'failed') return { state: 'failed', progress: tor.progress };
  if (tor.state === 'disabled') return { state: 'disabled', progress: 0 };
  return { state: 'preparing', progress: tor.state === 'ready' ? 100 : tor.progress };
}

export const RESERVE_TONES: Readonly<Record<ReserveWord, Tone>> = { ready: 'ok', failed: 'bad', disabled: 'idle', preparing: 'busy' };

export type DirectWord = 'ready' | 'failed' | 'preparing';

export function directState(snapshot: TunnelSnapshot): DirectWord {
  if (snapshot.net?.direct.state === 'listening') return 'ready';
  if (snapshot.net?.direct.state === 'failed' || snapshot.net?.state === 'failed' || snapshot.startup === 'failed') return 'failed';
  return 'preparing';
}

export const DIRECT_TONES: Readonly<Record<DirectWord, Tone>> = { ready: 'ok', failed: 'bad', preparing: 'busy' };

// A phone can pair once the direct endpoint listens, also while the reserve has a problem.
export function canPair(snapshot: TunnelSnapshot): boolean {
  const net = snapshot.net;
  return (net?.state === 'ready' || net?.state === 'degraded') && net.direct.state === 'listening';
}

export type PublicNetworkWord = 'active' | 'preparing' | 'off' | 'failed';

export interface PublicNetwork {
  id: 'tor' | 'stun' | 'mdns';
  state: PublicNetworkWord;
}

export function publicNetworks(snapshot: TunnelSnapshot): PublicNetwork[] {
  const reserve = reserveState(snapshotReserve(snapshot));
  const stun = snapshot.net?.direct.stun.state;
  const mdns = snapshot.net?.mdns.state;
  const tor: PublicNetworkWord =
    reserve.state === 'disabled' ? 'off' : reserve.state === 'failed' ? 'failed' : reserve.state === 'ready' ? 'active' : 'preparing';
  return [
    { id: 'tor', state: tor },
    { id: 'stun', state: stun === 'ok' ? 'active' : stun === 'failed' ? 'failed' : 'off' },
    { id: 'mdns', state: mdns === 'announcing' ? 'active' : mdns === 'failed' ? 'failed' : 'off' },
  ];
}

export const PUBLIC_NETWORK_TONES: Readonly<Record<PublicNetworkWord, Tone>> = { active: 'ok', preparing: 'busy', off: 'idle', failed: 'bad' };

// The checks of `diagnostics.run`, in the tunnel program's order.
export const DIAGNOSTIC_CHECKS = [
  'identity',
  'direct_listener',
  'lan_candidates',
  'ipv6',
  'port_mapping',
  'stun',
  'tor_process',
  'tor_bootstrap',
  'onion_published',
  'mdns',
  'edge',
] as const;

export interface DiagnosticCheck {
  id: string;
  ok: boolean;
  detail: string;
}

export interface Diagnostics {
  ok: boolean;
  checks: DiagnosticCheck[];
}

// The whole answer is ok only when it says so and every check it kept is ok.
export function normaliseDiagnostics(value: unknown): Diagnostics {
  const answer = recordOf(value);
  const checks = (Array.isArray(answer.checks) ? answer.checks : [])
    .filter((check): check is Json => isRecord(check) && typeof check.id === 'string' && check.id !== '')
    .map((check) => ({ id: check.id as string, ok: check.ok === true, detail: text(check.detail) }));
  return { ok: answer.ok === true && checks.every((check) => check.ok), checks };
}
