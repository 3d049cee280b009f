// The network as the self-test follows it: the words of the toolbar's status text, recorded as
// they change, and the tunnel's own account of its parts.

import { invoke } from '../../shared/native';
import { t, type MessageValues } from '../../shared/locale';
import { normaliseNetStatus } from '../../desktop/network/model';
import { STATUS_POLL_MS } from './constants';

export type StateWord = 'pairable' | 'accessible' | 'problem' | 'reconnecting' | 'starting' | 'off' | 'reserve' | 'other';

type Translate = (key: string, values?: MessageValues) => string;

// Each recognised by the exact text of its key.
const EXACT_WORDS: readonly (readonly [StateWord, string])[] = [
  ['pairable', 'desktop.tunnel.pairable'],
  ['accessible', 'desktop.tunnel.accessible'],
  ['problem', 'desktop.tunnel.problem'],
  ['reconnecting', 'desktop.tunnel.reconnecting'],
  ['starting', 'desktop.tunnel.starting'],
  ['off', 'desktop.tunnel.off'],
];

export const stateKey = (word: StateWord): string | null => EXACT_WORDS.find(([known]) => known === word)?.[1] ?? null;

// A private-use character no translation holds.
const VALUE_MARK = '\u{E000}';
const escapeForPattern = (text: string): string => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Whether `text` is the translated template `key` with one to three digits as its `placeholder`.
export function matchesTemplate(key: string, text: string, placeholder = 'progress', translate: Translate = t): boolean {
  const template = translate(key, { [placeholder]: VALUE_MARK });
  const pattern = escapeForPattern(template).split(VALUE_MARK).join('\\d{1,3}');
  return new RegExp(`^${pattern}$`).test(text);
}

export function stateWord(text: string, translate: Translate = t): StateWord {
  for (const [word, key] of EXACT_WORDS) if (text === translate(key)) return word;
  return matchesTemplate('desktop.tunnel.reservePreparing', text, 'progress', translate) ? 'reserve' : 'other';
}

export interface StateEntry {
  state: StateWord;
  ms: number; // since the runner started
}

// Follows the toolbar's status element, which the page may draw anew: every poll looks for it and
// watches a new one. A text is read when the watch begins as well as on each change, so a status
// that was already shown before the watch began still counts.
export class StatusObserver {
  lastText = '';
  private element: Element | null = null;
  private observer: MutationObserver | null = null;
  private poll: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly selector: string,
    // Where each new state is appended; the result's diagnostics hold the same list.
    readonly states: StateEntry[],
    private readonly startedAt: number,
    private readonly now: () => number = Date.now,
  ) {}

  start(): void {
    this.attach();
    this.poll = setInterval(() => this.attach(), STATUS_POLL_MS);
  }

  stop(): void {
    if (this.poll !== null) clearInterval(this.poll);
    this.poll = null;
    this.observer?.disconnect();
    this.observer = null;
  }

  latest(): StateEntry | null {
    return this.states.at(-1) ?? null;
  }

  private attach(): void {
    const element = document.querySelector(this.selector);
    if (!element || element === this.element) return;
    this.observer?.disconnect();
    this.element = element;
    this.observer = new MutationObserver(() => this.read(element));
    this.observer.observe(element, { subtree: true, childList: true, characterData: true });
    this.read(element);
  }

  private read(element: Element): void {
    const text = element.textContent?.trim() ?? '';
    if (text === '' || text === this.lastText) return;
    this.lastText = text;
    const state = stateWord(text);
    if (this.latest()?.state !== state) this.states.push({ state, ms: this.now() - this.startedAt });
  }
}

export interface ReserveRecord {
  state: string;
  progress: number;
  published: boolean;
}

// The tunnel's status in one line; its reserve part is kept in `reserve`.
export async function networkSummary(reserve: (record: ReserveRecord) => void): Promise<string> {
  let answer: unknown;
  try {
    answer = await invoke('tunnel_call', { command: 'net.status', args: {} });
  } catch (error) {
    return `net.status falhou: ${error instanceof Error ? error.message : String(error)}`;
  }
  const status = normaliseNetStatus(answer);
  const tor = status.tor;
  reserve({ state: tor.state, progress: tor.progress || 0, published: tor.published });
  const summary =
    `rede ${status.state}, direta ${status.direct.state}, reserva ${tor.state} em ${tor.progress || 0}% ` +
    `${tor.published ? 'publicada' : 'sem publicar'}, mdns ${status.mdns.state}, borda ${status.edge.state}`;
  return status.error?.code ? `${summary}, erro ${status.error.code}` : summary;
}
