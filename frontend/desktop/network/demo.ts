// The network demo: the tunnel program played inside the page, so the whole phone-access flow
// (a reserve that prepares, a code, an approval, a paired phone, the diagnostics) runs in a plain
// browser. It answers the tunnel client's calls and sends it events the way the native side
// would; every timer it sets is cleared when it is disposed.

import { t } from '../../shared/locale';
import { DIAGNOSTIC_CHECKS, cleanName, type NetworkPreferences, type TorStatus, type Transport } from './model';

export type DemoReserve = 'auto' | 'ready' | 'failed' | number;

export interface DemoSwitches {
  approval: boolean;
  reserve: DemoReserve;
}

// The demo's switches, or null when the address does not ask for the demo.
export function demoSwitches(search: string): DemoSwitches | null {
  const params = new URLSearchParams(search);
  if (params.get('tunnel') !== 'demo') return null;
  const reserve = params.get('reserve') ?? '';
  return {
    approval: params.get('approval') === '1',
    reserve: reserve === 'ready' || reserve === 'failed' ? reserve : /^\d{1,3}$/.test(reserve) ? Math.min(99, Number(reserve)) : 'auto',
  };
}

export interface DemoEvent {
  event: string;
  data: Record<string, unknown>;
}

export interface NetworkDemo {
  preferences(): NetworkPreferences;
  call(method: string, args: Readonly<Record<string, unknown>>): Promise<unknown>;
  // A phone scans the newest open code.
  scan(): void;
  // Resolves after the given time unless the demo is disposed first.
  wait(ms: number): Promise<void>;
  dispose(): void;
}

// Fixed demo values: documentation and private addresses, a made-up identity.
export const DEMO_PORT = 4740;
export const DEMO_LAN = `192.168.1.24:${DEMO_PORT}`;
export const DEMO_IPV6 = `[2001:db8::24]:${DEMO_PORT}`;
export const DEMO_MAPPED = `203.0.113.7:${DEMO_PORT}`;
export const DEMO_APPROVAL_CODE = '4827';
export const DEMO_ONION = 'fcx4g5sy34jdf2esx3xcn2eaaxeobuwkbantotcsrn6jnrd44garpf4i.onion';
const DEMO_IDENTITY = {
  id: 'dsk_demo_7f3a9c51',
  publicKey: 'V1kHGf8mEJMooIGoPtGHSXkGky6L4EsiNhyxKm2UhYo=',
  fingerprint: '7F3A 9C51 E2B8 04D6',
};
const DEMO_STUN_SERVER = 'stun.l.google.com:19302';
const MDNS_SERVICE = '_quenda._udp.local.';

const START_ANSWER_MS = 350;
const DIAGNOSTICS_ANSWER_MS = 300;
const RESERVE_FIRST_STEP_MS = 2000;
const RESERVE_STEP_MS = 200;
const RESERVE_STEP = 8;
const APPROVAL_REQUEST_MS = 500;
const APPROVED_COMPLETES_MS = 400;
const SESSION_OPENS_MS = 150;
const DEFAULT_TTL_SECONDS = 600;
const ROTATE_AFTER_SECONDS = 90;

interface DemoPhone {
  id: string;
  nameKey: string;
  model: string;
  platform: 'ios' | 'android';
  app: string;
  fingerprint: string;
  deviceKey: string;
  pairedAt: string;
  lastSeenAt: string;
  lastTransport: Transport;
  remoteAddr: string;
  transports: Transport[];
}

const DAY_MS = 86_400_000;
const iso = (at: number): string => new Date(at).toISOString();

function demoPhones(now: number): DemoPhone[] {
  return [
    {
      id: 'dev_demo_iphone',
      nameKey: 'desktop.demo.iphoneName',
      model: 'iPhone 15 Pro',
      platform: 'ios',
      app: '2.4.1',
      fingerprint: '4F2A 9C1D',
      deviceKey: 'dk_demo_iphone',
      pairedAt: iso(now - 21 * DAY_MS),
      lastSeenAt: iso(now),
      lastTransport: 'direct',
      remoteAddr: '192.168.1.31:52144',
      transports: ['direct'],
    },
    {
      id: 'dev_demo_pixel',
      nameKey: 'desktop.demo.androidName',
      model: 'Pixel 8',
      platform: 'android',
      app: '2.4.0',
      fingerprint: 'B70E 3A58',
      deviceKey: 'dk_demo_pixel',
      pairedAt: iso(now - 9 * DAY_MS),
      lastSeenAt: iso(now),
      lastTransport: 'tor',
      remoteAddr: '',
      transports: ['tor'],
    },
    {
      id: 'dev_demo_ipad',
      nameKey: 'desktop.demo.ipadName',
      model: 'iPad Air',
      platform: 'ios',
      app: '2.3.2',
      fingerprint: '91C4 D0F7',
      deviceKey: 'dk_demo_ipad',
      pairedAt: iso(now - 40 * DAY_MS),
      lastSeenAt: iso(now - 2 * DAY_MS),
      lastTransport: 'direct',
      remoteAddr: '192.168.1.52:49830',
      transports: [],
    },
  ];
}

function newPhone(now: number): DemoPhone {
  return {
    id: 'dev_demo_new',
    nameKey: 'desktop.demo.newPhoneName',
    model: 'Galaxy S24',
    platform: 'android',
    app: '2.4.1',
    fingerprint: 'E5D2 7B90',
    deviceKey: 'dk_demo_new',
    pairedAt: iso(now),
    lastSeenAt: iso(now),
    lastTransport: 'direct',
    remoteAddr: '192.168.1.40:50412',
    transports: ['direct'],
  };
}

function initialReserve(reserve: DemoReserve): TorStatus {
  const base = { onion: DEMO_ONION, error: '' };
  if (reserve === 'ready') return { ...base, state: 'ready', progress: 100, published: true };
  if (reserve === 'failed') return { ...base, state: 'failed', progress: 45, published: false, error: 'tor_bootstrap_timeout' };
  if (typeof reserve === 'number') return { ...base, state: 'bootstrapping', progress: reserve, published: false };
  return { ...base, state: 'starting', progress: 0, published: false };
}

// Unpadded base64url of a text made of ASCII characters.
const base64url = (ascii: string): string => btoa(ascii).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');

export function createNetworkDemo(switches: DemoSwitches, emit: (event: DemoEvent) => void): NetworkDemo {
  let reserve = initialReserve(switches.reserve);
  let phones = demoPhones(Date.now());
  const renamed = new Map<string, string>();
  // Open pairings by id, in the order they were opened.
  const pairings = new Set<string>();
  const timers = new Set<ReturnType<typeof setTimeout>>();
  // The name `net.start` was given; null while it is the demo's own, which follows the language.
  let startedName: string | null = null;
  let disposed = false;

  const later = (ms: number, run: () => void): void => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      if (!disposed) run();
    }, ms);
    timers.add(timer);
  };
  const answerAfter = <T>(ms: number, answer: () => T): Promise<T> => new Promise((resolve) => later(ms, () => resolve(answer())));

  const computerName = (): string => t('desktop.demo.computerName');
  const phoneName = (phone: DemoPhone): string => renamed.get(phone.id) ?? t(phone.nameKey);
  const phoneView = (phone: DemoPhone, transports = phone.transports) => ({
    id: phone.id,
    name: phoneName(phone),
    model: phone.model,
    platform: phone.platform,
    app: phone.app,
    deviceKey: phone.deviceKey,
    fingerprint: phone.fingerprint,
    pairedAt: phone.pairedAt,
    lastSeenAt: phone.lastSeenAt,
    lastTransport: phone.lastTransport,
    lastRemoteAddr: phone.remoteAddr,
    revoked: false,
    revokedAt: null,
    connected: transports.length > 0,
    transports: [...transports],
  });

  const status = () => ({
    state: reserve.state === 'failed' ? 'degraded' : 'ready',
    desktop: { ...DEMO_IDENTITY, name: startedName ?? computerName() },
    direct: {
      state: 'listening',
      port: DEMO_PORT,
      candidates: [
        { kind: 'lan', addr: DEMO_LAN },
        { kind: 'ipv6', addr: DEMO_IPV6 },
        { kind: 'mapped', addr: DEMO_MAPPED },
      ],
      mapping: { protocol: 'natpmp', external: DEMO_MAPPED },
      stun: { state: 'ok', addr: DEMO_MAPPED },
    },
    tor: { ...reserve },
    mdns: { state: 'announcing' },
    edge: { state: 'running' },
    sessions: {
      direct: phones.filter((phone) => phone.transports.includes('direct')).length,
      tor: phones.filter((phone) => phone.transports.includes('tor')).length,
    },
  });

  // The reserve of the `auto` switch prepares by itself and ends published.
  const stepReserve = (): void => {
    if (reserve.progress + RESERVE_STEP >= 100) {
      reserve = { ...reserve, state: 'ready', progress: 100, published: true };
      emit({ event: 'tor.state', data: { ...reserve } });
      emit({ event: 'net.state', data: status() });
      return;
    }
    reserve = { ...reserve, state: 'bootstrapping', progress: reserve.progress + RESERVE_STEP };
    emit({ event: 'tor.state', data: { ...reserve } });
    later(RESERVE_STEP_MS, stepReserve);
  };
  if (switches.reserve === 'auto') later(RESERVE_FIRST_STEP_MS, stepReserve);

  const requestApproval = (pairId: string): void =>
    emit({
      event: 'pair.requested',
      data: { pairId, code: DEMO_APPROVAL_CODE, device: { name: t('desktop.demo.newPhoneName'), model: newPhone(0).model } },
    });

  const complete = (pairId: string): void => {
    const phone = newPhone(Date.now());
    phones = [...phones.filter((known) => known.id !== phone.id), phone];
    emit({ event: 'pair.completed', data: { pairId, device: phoneView(phone, []), transport: 'direct' } });
    later(SESSION_OPENS_MS, () =>
      emit({ event: 'session.opened', data: { deviceId: phone.id, transport: 'direct', remoteAddr: phone.remoteAddr, deviceKey: phone.deviceKey } }),
    );
  };

  const diagnostics = () => {
    const details: Record<string, string> = {
      identity: DEMO_IDENTITY.fingerprint,
      direct_listener: `UDP ${DEMO_PORT}`,
      lan_candidates: DEMO_LAN,
      ipv6: DEMO_IPV6,
      port_mapping: `NAT-PMP ${DEMO_MAPPED}`,
      stun: DEMO_STUN_SERVER,
      tor_bootstrap: `${reserve.progress}%`,
      mdns: MDNS_SERVICE,
    };
    const failing = new Set<string>();
    if (reserve.state === 'failed') failing.add('tor_process');
    if (!reserve.published) {
      failing.add('tor_bootstrap');
      failing.add('onion_published');
    }
    const checks = DIAGNOSTIC_CHECKS.map((id) => ({ id, ok: !failing.has(id), ...(details[id] ? { detail: details[id] } : {}) }));
    return { ok: failing.size === 0, checks };
  };

  const answers: Record<string, (args: Readonly<Record<string, unknown>>) => unknown> = {
    'net.start': (args) => {
      const name = cleanName(args.desktopName);
      startedName = name === null || name === computerName() ? null : name;
      return answerAfter(START_ANSWER_MS, status);
    },
    'net.status': status,
    'net.refresh': status,
    'net.stop': () => ({ state: 'stopped' }),
    'tor.status': () => ({ ...reserve }),
    'diagnostics.run': () => answerAfter(DIAGNOSTICS_ANSWER_MS, diagnostics),
    'devices.list': () => ({ devices: phones.map((phone) => phoneView(phone)) }),
    'pair.begin': (args) => {
      let at = Date.now();
      while (pairings.has(`p_demo_${at}`)) at++;
      const pairId = `p_demo_${at}`;
      pairings.add(pairId);
      const ttl = typeof args.ttlSeconds === 'number' && Number.isFinite(args.ttlSeconds) ? args.ttlSeconds : DEFAULT_TTL_SECONDS;
      const code = JSON.stringify({ v: 2, demo: true, pairId, desktop: DEMO_IDENTITY.id, onion: DEMO_ONION });
      if (switches.approval) later(APPROVAL_REQUEST_MS, () => pairings.has(pairId) && requestApproval(pairId));
      return {
        pairId,
        payload: `QUENDA2.${base64url(code)}`,
        expiresAt: Math.floor(Date.now() / 1000) + ttl,
        rotateAfterSeconds: ROTATE_AFTER_SECONDS,
        reserve: { ...reserve },
      };
    },
    'pair.cancel': (args) => {
      pairings.delete(String(args.pairId));
      return {};
    },
    'pair.deny': (args) => {
      pairings.delete(String(args.pairId));
      return {};
    },
    'pair.approve': (args) => {
      const pairId = String(args.pairId);
      pairings.delete(pairId);
      later(APPROVED_COMPLETES_MS, () => complete(pairId));
      return {};
    },
    'devices.revoke': (args) => {
      phones = phones.filter((phone) => phone.id !== args.deviceId);
      return { sessions: 1, sockets: 1 };
    },
    'devices.rename': (args) => {
      const phone = phones.find((known) => known.id === args.deviceId);
      const name = cleanName(args.name);
      if (!phone || name === null) return {};
      renamed.set(phone.id, name);
      return phoneView(phone);
    },
    'logs.tail': () => ({
      lines: [JSON.stringify({ ts: iso(Date.now()), level: 'info', message: t('desktop.demo.networkReady'), fields: {} })],
    }),
  };

  return {
    preferences: () => ({ desktopName: computerName(), requireApproval: switches.approval, keepAwakeWhilePaired: true }),
    async call(method, args) {
      const answer = answers[method];
      return answer ? answer(args) : {};
    },
    scan() {
      const pairId = [...pairings].at(-1);
      if (pairId === undefined) return;
      if (switches.approval) {
        requestApproval(pairId);
        return;
      }
      pairings.delete(pairId);
      complete(pairId);
    },
    wait: (ms) => answerAfter(ms, () => undefined),
    dispose() {
      disposed = true;
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
    },
  };
}
