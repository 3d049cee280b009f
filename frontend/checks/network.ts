// The scripted check of the network screens, run inside the desktop page against the network demo
// (`?tunnel=demo&network-check=1`, with `&approval=1` to pair through the approval code): the
// pairing dialog while the reserve prepares and once it is ready, a demo phone paired, the Devices
// view with its transport badges and the advanced diagnostics, and no visible text that uses a
// parenthesis or a dash as a separator. The outside driver reads the verdict from the title; a
// failure rejects with what failed and the page's switch turns it into the title.
//
// The expected texts are the pt-BR ones: the check is meant for the interface's own language.

import { DEMO_APPROVAL_CODE } from '../desktop/network/demo';
import type { NetworkStateWord } from '../desktop/network/model';
import { t } from '../shared/locale';

const POLL_MS = 50;
const DEFAULT_LIMIT_MS = 10_000;
const RESERVE_PREPARING_LIMIT_MS = 4_000;
const FORBIDDEN_SEPARATORS = ['(', ')', '–', '—', ' - '];
const DIAGNOSTIC_CHECKS = 11;

const first = (className: string): Element | null => document.querySelector(`.${className}`);
const textOf = (className: string): string => first(className)?.textContent ?? '';
const all = (selector: string, root: ParentNode = document): Element[] => [...root.querySelectorAll(selector)];
const hasFields = (root: ParentNode): boolean => root.querySelector('input, select, textarea') !== null;

function check(condition: unknown, message: string): void {
  if (!condition) throw new Error(message);
}

// Polls until `condition` gives something truthy and answers with it.
async function waitFor<T>(what: string, condition: () => T | null | undefined | false, limitMs = DEFAULT_LIMIT_MS): Promise<T> {
  const deadline = performance.now() + limitMs;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (performance.now() >= deadline) throw new Error(`Timeout: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

function press(root: ParentNode, label: string): void {
  const button = all('button', root).find((candidate) => candidate.textContent?.trim() === label || candidate.getAttribute('aria-label') === label);
  check(button instanceof HTMLElement, `Button missing: ${label}`);
  (button as HTMLElement).click();
}

// The whole page's rendered text, as a person reads it.
function checkSeparators(place: string): void {
  const visible = document.body.innerText;
  check(!FORBIDDEN_SEPARATORS.some((separator) => visible.includes(separator)), `Visible copy uses a forbidden separator in ${place}`);
}

function checkStateOrder(): void {
  const states = window.__quendaTunnelStates ?? [];
  const order: NetworkStateWord[] = ['pairable', 'reserve', 'accessible'];
  const [pairable, reserve, accessible] = order.map((word) => states.indexOf(word));
  check(pairable >= 0 && pairable < reserve && reserve < accessible, `Unexpected state order: ${states.join(', ')}`);
  check(!states.includes('problem'), `Demo network reported a problem: ${states.join(', ')}`);
}

const PRIVATE_DIRECT_ADDRESS = new RegExp(String.raw`(10(\.\d{1,3}){3}|172\.(1[6-9]|2\d|3[01])(\.\d{1,3}){2}|192\.168(\.\d{1,3}){2}):4740(?!\d)`);

export async function runNetworkCheck(): Promise<void> {
  const approval = new URLSearchParams(window.location.search).get('approval') === '1';
  document.title = 'CHECK: Quenda network';

  await waitFor('desktop navigation', () => all('.mac-nav-item').length === 2);
  check(first('mac-sidebar__pair'), 'Pairing action missing from sidebar');
  check(first('mac-tunnel-status'), 'Toolbar network status missing');

  window.dispatchEvent(new CustomEvent('quenda:pair-device'));
  const canvas = await waitFor('pairing QR', () => {
    const found = document.querySelector('.mac-pair__qr canvas');
    return found instanceof HTMLCanvasElement && found.width >= 280 ? found : null;
  });
  check(canvas.width >= 280 && canvas.height >= 280, 'Pairing QR is too small');
  const timers = textOf('mac-pair__timers');
  check(timers.includes('1:30') || timers.includes('1:29'), 'Ninety second rotation is not visible');

  await waitFor('reserve preparing line in the pairing dialog', () => /Conexão de reserva\s*preparando \d+%/.test(textOf('mac-pair__reserve')), RESERVE_PREPARING_LIMIT_MS);
  check(first('mac-pair__reserve')?.querySelector('[role="progressbar"]'), 'Reserve progress bar missing');
  check(textOf('mac-pair__notice').includes('De outra rede'), 'Pairing dialog must explain that another network waits for the reserve');
  checkSeparators('pairing while the reserve prepares');

  await waitFor('reserve ready line in the pairing dialog', () => /Conexão de reserva\s*pronta/.test(textOf('mac-pair__reserve')));
  check(!first('mac-pair__notice'), 'The reserve notice must leave once the reserve is ready');

  await waitFor('accessible state', () => window.__quendaTunnelStates?.includes('accessible'));
  checkStateOrder();
  check(textOf('mac-tunnel-status').includes('Acessível'), 'Toolbar must show Acessível');
  check(textOf('mac-sidebar__pair').includes('Acessível'), 'Sidebar must show Acessível');

  if (approval) {
    await waitFor('pair approval', () => first('mac-pair__approval')?.querySelector('output')?.textContent === DEMO_APPROVAL_CODE);
    press(first('mac-pair__approval') as Element, 'Autorizar');
  } else {
    window.dispatchEvent(new CustomEvent('quenda:demo-phone-scan'));
  }
  await waitFor('pairing success', () => textOf('mac-pair__success').includes('Vinculado'));
  checkSeparators('pairing success');

  press(first('mac-pair__success') as Element, 'Abrir Dispositivos');
  await waitFor('device list with the new phone', () => all('.mac-device-row').length === 4);

  const access = first('mac-access');
  check(access, 'Access panel missing');
  check(!hasFields(access as Element), 'The access panel must not have fields');
  const accessText = access?.textContent ?? '';
  check(['Conexão direta', 'Conexão de reserva', 'Celulares conectados'].every((row) => accessText.includes(row)), 'Access panel rows missing');

  await waitFor('three connected phones', () => textOf('mac-access__count') === '3');
  const direct = await waitFor('direct badges', () => all('.mac-transport.is-direct').length === 2 && all('.mac-transport.is-direct'));
  check(direct.every((badge) => badge.textContent?.trim() === 'Direta'), 'Direct badge copy');
  const reserveBadges = all('.mac-transport.is-tor');
  check(reserveBadges.length === 1 && reserveBadges[0].textContent?.trim() === 'Reserva', 'Reserve badge missing');
  const newPhone = t('desktop.demo.newPhoneName');
  check(
    all('.mac-device-row').some((row) => row.textContent?.includes(newPhone) && row.querySelector('.mac-transport.is-direct')),
    'New phone must show the direct badge',
  );
  check(!hasFields(first('mac-devices') ?? document), 'Devices must not show server, address, port or key fields');
  checkSeparators('devices');

  press(access as Element, 'Diagnóstico avançado');
  const body = await waitFor('advanced diagnostics', () => document.querySelector('.mac-advanced[open] .mac-advanced__body'));
  const advancedText = body.textContent ?? '';
  check(PRIVATE_DIRECT_ADDRESS.test(advancedText), 'Advanced diagnostics misses the direct address on port 4740');
  for (const expected of ['NAT-PMP', '.onion', 'Publicado', 'Rede Tor', 'STUN opcional', 'DNS-SD local']) {
    check(advancedText.includes(expected), `Advanced diagnostics misses ${expected}`);
  }

  const checkSection = first('mac-advanced__checks');
  check(checkSection, 'Diagnostics checks missing');
  press(checkSection as Element, 'Executar diagnóstico');
  await waitFor('diagnostics.run checks', () => all('.mac-advanced__check-list li').length === DIAGNOSTIC_CHECKS);
  check(textOf('mac-advanced__verdict').includes('Tudo certo'), 'Diagnostics verdict missing');
  checkSeparators('advanced diagnostics');

  const theme = document.documentElement.dataset.theme;
  check(theme === 'light' || theme === 'dark', 'Resolved theme missing');
  document.title = `PASS: Quenda v2 network flow, reserve-aware QR, transport badges and advanced diagnostics in ${theme} theme`;
}
