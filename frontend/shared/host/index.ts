// The page side of the desktop window's host, injected by the desktop program into the top frame
// before any page script runs. The program wraps this file in a function whose parameter is
// __QUENDA_HOST_CONFIG__; the call token lives only in that closure and in the call texts handed
// straight to the message handler, never in anything the page can reach.

import { buildHostApi, type AppIdentity, type Invoke } from './api';
import { ChannelTable, type Acknowledge } from './channels';
import { inDragRegion } from './drag-region';
import { EventTable } from './events';
import { externalLinkAddress } from './links';
import { receiveBatch } from './receive';
import { RoadCalls, type RoadSend } from './road';
import { TOKEN_PATTERN, decodeReply, encodeCall, parkedValue, refusalMessage } from './wire';

interface HostConfig extends AppIdentity {
  token: string;
  // The commands the page sends over its return socket; none when absent.
  road?: string[];
}

interface MessageHandler {
  postMessage(text: string): unknown;
}

declare const __QUENDA_HOST_CONFIG__: HostConfig | undefined;

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    // Set by the program's extension in the web process before this script runs.
    __quendaHostAcknowledge?: unknown;
    __quendaHostCall?: unknown;
  }
}

// Builtins taken before page scripts run, so a page that replaces them sees no call text.
const apply = Reflect.apply;
const stringify = JSON.stringify;
const parse = JSON.parse;
const resolved = Promise.resolve.bind(Promise);
const fetchNative = typeof fetch === 'function' ? fetch.bind(window) : null;
const defineProperty = Object.defineProperty;
const consoleError = console.error.bind(console);
const reportNative = typeof reportError === 'function' ? reportError : null;

// Errors of page handlers and damaged deliveries surface like uncaught errors, without stopping
// the delivery that ran into them.
function report(error: unknown): void {
  if (reportNative) reportNative(error);
  else consoleError(error);
}

function checkedConfig(config: unknown): HostConfig {
  if (typeof config !== 'object' || config === null) throw new Error('[host] no host configuration was given');
  const { token, label, version, name, identifier, road } = config as Record<string, unknown>;
  if (typeof token !== 'string' || !TOKEN_PATTERN.test(token)) {
    throw new Error('[host] the host configuration has no 64-hex-digit call token');
  }
  for (const [key, value] of Object.entries({ label, version, name, identifier })) {
    if (typeof value !== 'string') throw new Error(`[host] the host configuration lacks the text "${key}"`);
  }
  if (road !== undefined && (!Array.isArray(road) || !road.every((command) => typeof command === 'string'))) {
    throw new Error('[host] the host configuration\'s "road" is not a list of command names');
  }
  return config as HostConfig;
}

function makeInvoke(token: string, road: RoadCalls): Invoke {
  const handler = window.webkit?.messageHandlers?.quenda;
  const post = handler?.postMessage;
  return (cmd, args) =>
    new Promise((resolve, reject) => {
      if (typeof cmd !== 'string' || cmd === '') throw new TypeError('invoke needs a command name');
      const text = encodeCall(token, cmd, args, stringify);
      const settle = (reply: unknown): void => {
        try {
          const answer = decodeReply(cmd, reply, parse);
          if ('fetch' in answer) {
            if (!fetchNative) throw new Error(`cannot fetch the answer to ${cmd}: this page has no fetch`);
            const done = answer.ok ? resolve : reject;
            fetchNative(answer.fetch, { cache: 'no-store' })
              .then((response) => parkedValue(cmd, response, answer.form, parse))
              .then(done, reject);
          } else if (answer.ok) resolve(answer.value);
          else reject(answer.error);
        } catch (error) {
          reject(error);
        }
      };
      if (road.call(cmd, text, settle)) return;
      if (typeof post !== 'function') throw new Error(`cannot call ${cmd}: the host's message handler is missing`);
      resolved(apply(post, handler, [text])).then(settle, (reason) => reject(refusalMessage(reason)));
    });
}

function eventElement(event: Event): Element | null {
  const first = event.composedPath()[0] ?? event.target;
  if (first instanceof Element) return first;
  return first instanceof Node ? first.parentElement : null;
}

function absoluteHref(anchor: Element): string {
  if (anchor instanceof HTMLAnchorElement) return anchor.href;
  try {
    return new URL(anchor.getAttribute('href') ?? '', document.baseURI).href;
  } catch {
    return '';
  }
}

function installLinkRule(invoke: Invoke): void {
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented) return;
    const anchor = eventElement(event)?.closest('a[href]');
    if (!anchor) return;
    const address = externalLinkAddress({
      href: absoluteHref(anchor),
      target: anchor.getAttribute('target') ?? '',
      button: event.button,
      metaKey: event.metaKey,
      altKey: event.altKey,
      ctrlKey: event.ctrlKey,
      shiftKey: event.shiftKey,
    });
    if (address === null) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: address }).catch((error: unknown) =>
      report(new Error(`[host] opening ${address} failed: ${refusalMessage(error)}`)),
    );
  });
}

function installDragRegions(invoke: Invoke): void {
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !inDragRegion(eventElement(event))) return;
    invoke('plugin:window|start_dragging').catch((error: unknown) =>
      report(new Error(`[host] moving the window failed: ${refusalMessage(error)}`)),
    );
  });
}

function install(config: HostConfig): void {
  const send = window.__quendaHostCall;
  const road = new RoadCalls(typeof send === 'function' ? (send as RoadSend) : null, new Set(config.road ?? []));
  const invoke = makeInvoke(config.token, road);
  const events = new EventTable(report);
  const handOver = window.__quendaHostAcknowledge;
  const channels = new ChannelTable(report, typeof handOver === 'function' ? (handOver as Acknowledge) : null);
  const { label, version, name, identifier } = config;
  const api = buildHostApi(invoke, events, channels, { label, version, name, identifier });

  defineProperty(window, '__QUENDA_HOST__', { value: api, writable: false, configurable: false });
  defineProperty(window, '__quendaHostReceive', {
    value: (batch: unknown, bytes?: unknown): number[] =>
      receiveBatch(batch, { channels, events, road }, report, bytes instanceof Uint8Array ? bytes : undefined),
    writable: false,
    configurable: false,
  });
  installLinkRule(invoke);
  installDragRegions(invoke);
}

try {
  install(checkedConfig(typeof __QUENDA_HOST_CONFIG__ === 'undefined' ? undefined : __QUENDA_HOST_CONFIG__));
} catch (error) {
  report(error);
}
