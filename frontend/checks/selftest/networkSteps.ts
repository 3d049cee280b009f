// The self-test's network steps: the automatic start of phone access, the pairing dialog's QR code
// and the Devices view with the tunnel program's own checks.

import { t } from '../../shared/locale';
import { invoke } from '../../shared/native';
import { decodeCanvasQr } from '../qr';
import { DIAGNOSTICS_WAIT_MS, EXPECTED_CHECKS, NETWORK_POLL_MS, NETWORK_WAIT_MS, PROBLEM_TOLERANCE_MS, QR_CLOSE_WAIT_MS, QR_PREFIX, QR_WAIT_MS } from './constants';
import { buttonLabelled, hasFields, navItem, shown } from './elements';
import { matchesTemplate, networkSummary, stateKey } from './network';
import { fail, isRecord, type SelftestRun } from './run';
import { sleep, waitFor, waitQuietly } from './wait';

const NETWORK_KEYS = ['desktopName', 'keepAwakeWhilePaired', 'requireApproval'];
const seconds = (ms: number): string => (ms / 1000).toFixed(1);

export async function automaticNetwork(run: SelftestRun): Promise<string> {
  const preferences = await invoke('get_preferences');
  const network = isRecord(preferences) && isRecord(preferences.network) ? preferences.network : {};
  const keys = Object.keys(network).sort();
  if (keys.join() !== NETWORK_KEYS.join()) fail(`preferências de rede inesperadas: ${keys.length > 0 ? keys.join(', ') : 'nenhuma'}`);
  const summary = () => networkSummary((reserve) => (run.record.diagnostics.network.reserve = reserve));
  const states = run.network.states;
  const until = Date.now() + NETWORK_WAIT_MS;
  for (;;) {
    const reached = states.find((entry) => entry.state === 'pairable' || entry.state === 'accessible');
    const latest = run.network.latest();
    if (reached && latest && ['pairable', 'accessible', 'reserve'].includes(latest.state)) {
      const label = t(stateKey(reached.state)!);
      return `${label} em ${seconds(reached.ms)} s sem campo preenchido; estados ${states.map((entry) => entry.state).join(', ')}; ${await summary()}`;
    }
    const stuck = latest?.state === 'problem' && Date.now() - (run.record.startedAtMs + latest.ms) > PROBLEM_TOLERANCE_MS;
    if (stuck || Date.now() >= until) fail(`o ponto parou em ${run.network.lastText || 'nenhum estado'}; ${await summary()}`);
    await sleep(NETWORK_POLL_MS);
  }
}

const QR_SELECTOR = '.mac-pair__qr canvas';

export async function pairingQr(run: SelftestRun): Promise<string> {
  // Blurred on screen only: the pixels read below are the canvas's own.
  const blur = document.createElement('style');
  blur.textContent = `${QR_SELECTOR} { filter: blur(14px); }`;
  document.head.append(blur);
  let dialog: Element | null = null;
  try {
    const status = document.querySelector<HTMLElement>('.mac-tunnel-status') ?? fail('a toolbar não tem o ponto de estado');
    status.click();
    const canvas = await waitFor('o QR do diálogo Vincular celular', () => document.querySelector<HTMLCanvasElement>(QR_SELECTOR), QR_WAIT_MS);
    dialog = canvas.closest('[role=dialog]');
    const pairTitle = t('desktop.action.pairPhone');
    if (!dialog?.textContent?.includes(pairTitle)) fail('o QR não está no diálogo Vincular celular');
    const box = canvas.getBoundingClientRect();
    if (box.width < 200 || box.height < 200 || !shown(canvas)) fail('o QR não ficou visível no diálogo');
    const code = await waitFor(
      'um QR legível no canvas',
      () => {
        try {
          return decodeCanvasQr(canvas);
        } catch (error) {
          run.record.diagnostics.qrError = error instanceof Error ? error.message : String(error);
          return null;
        }
      },
      QR_WAIT_MS,
    );
    if (!code.text.startsWith(QR_PREFIX)) fail(`o texto do QR não começa com ${QR_PREFIX}`);
    const reserveLabel = t('desktop.access.reserve');
    const row = [...dialog!.querySelectorAll('dt')].find((term) => term.textContent?.trim() === reserveLabel) ?? fail('a linha da conexão de reserva não apareceu');
    const value = row.nextElementSibling?.textContent?.trim() ?? '';
    const ready = value === t('desktop.access.reserveReady');
    if (!ready && !matchesTemplate('desktop.access.reservePreparing', value)) fail(`a linha da reserva mostrou ${value || 'nada'}`);
    const notice = dialog!.querySelector('.mac-pair__notice') !== null;
    if (ready && notice) fail('o aviso da reserva continuou com a reserva pronta');
    if (!ready && !notice) fail('faltou o aviso de que outra rede espera a reserva');
    if (hasFields(dialog!)) fail('o diálogo pediu dados');
    return `QR versão ${code.version} nível ${code.level} com ${code.text.length} caracteres começando com ${QR_PREFIX}; ${reserveLabel}: ${value}`;
  } finally {
    const scope = dialog ?? document.querySelector('[role=dialog]');
    if (scope) buttonLabelled(scope, t('shared.action.close'))?.click();
    await waitQuietly(() => document.querySelector(QR_SELECTOR) === null, QR_CLOSE_WAIT_MS);
    blur.remove();
  }
}

export async function devicesPanel(): Promise<string> {
  try {
    const item = navItem(t('desktop.view.devices.label')) ?? fail('a barra lateral não tem Dispositivos');
    item.click();
    const view = await waitFor('a tela Dispositivos abrir', () => document.getElementById('view-dispositivos'));
    const [access, list] = await waitFor('o painel de acesso e a lista de celulares', () => {
      const parts = [view.querySelector<HTMLElement>('.mac-access'), view.querySelector<HTMLElement>('.mac-devices__paired')] as const;
      return parts[0] && parts[1] ? (parts as readonly [HTMLElement, HTMLElement]) : null;
    });
    await waitFor('a lista de celulares carregar', () => list.querySelector('.mac-state--loading') === null);
    if (hasFields(view)) fail('Dispositivos mostrou campo de servidor, endereço, porta ou chave');
    const rows = view.querySelectorAll('.mac-device-row').length;
    buttonLabelled(access, t('desktop.access.advanced'))?.click();
    const body = await waitFor('o diagnóstico avançado abrir', () => view.querySelector<HTMLElement>('.mac-advanced[open] .mac-advanced__body'));
    const identityTitle = t('desktop.access.identity');
    const identity = [...body.querySelectorAll('.mac-advanced__card')].find((card) => card.querySelector('.mac-advanced__title')?.textContent?.trim() === identityTitle);
    const fingerprint = identity?.querySelectorAll('dd')[1]?.textContent?.trim() ?? '';
    if (fingerprint === '' || fingerprint === t('desktop.common.unavailable')) fail('a impressão digital do computador não apareceu');
    const checks = body.querySelector('.mac-advanced__checks') ?? fail('o diagnóstico avançado não tem verificações');
    (buttonLabelled(checks, t('desktop.devices.runDiagnostic')) ?? fail('o diagnóstico avançado não tem o botão de verificar')).click();
    await waitFor(
      'o resultado de diagnostics.run',
      () => checks.querySelector('.mac-advanced__check-list li') ?? view.querySelector('[role=alert]'),
      DIAGNOSTICS_WAIT_MS,
    );
    const alerts = [...view.querySelectorAll('[role=alert]')].map((alert) => alert.textContent?.trim() ?? '').filter((text) => text !== '');
    if (alerts.length > 0) fail(`Dispositivos mostrou erro: ${alerts.join('; ')}`);
    const items = [...checks.querySelectorAll('.mac-advanced__check-list li')];
    if (items.length !== EXPECTED_CHECKS) fail(`diagnostics.run trouxe ${items.length} verificações em vez de ${EXPECTED_CHECKS}`);
    const ok = items.filter((entry) => entry.classList.contains('is-ok')).length;
    return `celulares vinculados: ${rows}; diagnóstico avançado aberto com ${ok} de ${items.length} verificações em ordem`;
  } finally {
    navItem(t('view.terminais.label'))?.click();
  }
}
