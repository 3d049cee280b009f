// Phone access on the built desktop page: the network demo from a ready network to a paired phone
// in the Devices view, read the way a person and a phone camera read it, and the tunnel client
// against the stand-in native side of the desktop window.
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { create } from 'qrcode';
import { text } from './catalogue.mjs';
import { LINUX_PLATFORM, emitNativeEvent, installNativeSide, nativeCalls } from './native-side.mjs';
import { bootPage as boot } from './boot.mjs';

const fill = (template, values = {}) => Object.entries(values).reduce((result, [name, value]) => result.replaceAll(`{${name}}`, value), template);

function collectConsole(page) {
  const lines = [];
  page.on('console', (message) => lines.push({ type: message.type(), text: message.text() }));
  page.on('pageerror', (error) => lines.push({ type: 'pageerror', text: error.message }));
  return lines;
}

// Every distinct text the toolbar's network button showed, in order, from the first render on.
function recordToolbarLabels() {
  const labels = [];
  Object.defineProperty(window, '__toolbarLabels', { value: labels });
  new MutationObserver(() => {
    const label = document.querySelector('.mac-tunnel-status__label')?.textContent;
    if (label && labels.at(-1) !== label) labels.push(label);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

// From here on only the test moves the page's time. The page's clock runs on while the test asks
// for it, so a busy machine may need another try.
async function holdTime(page) {
  for (let attempt = 0; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 100 * (attempt + 1));
      return;
    } catch (error) {
      if (attempt === 9 || !String(error).includes('to the past')) throw error;
    }
  }
}

// Lets the page's time pass in steps, so promises settle between the timers.
async function pass(page, ms, step = 50) {
  for (let done = 0; done < ms; done += step) await page.clock.runFor(Math.min(step, ms - done));
}

const pairDialog = (page) => page.getByRole('dialog', { name: text('desktop.action.pairPhone') });

async function openPairing(page) {
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('quenda:pair-device')));
  await pairDialog(page).waitFor();
}

// The demo booted on the page's clock, held still, with the pairing dialog showing its code.
async function demoCode(page, env, search) {
  await page.clock.install();
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1200, height: 800 });
  await boot(page, `${env.origin}/index.html?tunnel=demo&motion=0${search}`);
  await holdTime(page);
  await openPairing(page);
  await page.locator('.mac-pair__qr canvas').waitFor();
}

// The QR code as a phone camera sees it: the canvas pixels through an independent decoder.
async function readQr(page) {
  const image = await page.evaluate(() => {
    const canvas = document.querySelector('.mac-pair__qr canvas');
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let binary = '';
    for (let at = 0; at < pixels.length; at += 0x8000) binary += String.fromCharCode(...pixels.subarray(at, at + 0x8000));
    const box = canvas.getBoundingClientRect();
    return { width: canvas.width, height: canvas.height, shown: [box.width, box.height], pixels: btoa(binary) };
  });
  const decoded = jsQR(new Uint8ClampedArray(Buffer.from(image.pixels, 'base64')), image.width, image.height);
  assert.ok(decoded, 'the QR code on the canvas cannot be read');
  return { ...image, text: decoded.data };
}

function pairingCode(payload) {
  assert.match(payload, /^QUENDA2\.[A-Za-z0-9_-]+$/);
  return JSON.parse(Buffer.from(payload.slice('QUENDA2.'.length), 'base64url').toString('utf8'));
}

// The places outside the dialog's memory and canvas where the pairing code must never be.
const leaksOf = (page, secret) =>
  page.evaluate((secret) => {
    const places = [];
    if (document.documentElement.outerHTML.includes(secret)) places.push('document');
    if (document.title.includes(secret)) places.push('title');
    for (const [name, storage] of [
      ['local storage', localStorage],
      ['session storage', sessionStorage],
    ]) {
      for (let index = 0; index < storage.length; index++) {
        const key = storage.key(index);
        if (`${key}${storage.getItem(key)}`.includes(secret)) places.push(name);
      }
    }
    if (JSON.stringify(window.__quendaTunnelStates ?? []).includes(secret)) places.push('state log');
    return places;
  }, secret);

// Both appearances of what is on screen now, through the system colour scheme the page follows.
async function screenshotBoth(page, env, name) {
  for (const theme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: theme });
    // The kit's surfaces take the new text colour once they have been drawn again.
    await page.waitForFunction(
      (theme) =>
        document.documentElement.dataset.theme === theme &&
        [...document.querySelectorAll('.MuiPaper-root')].every((paper) => getComputedStyle(paper).color === getComputedStyle(document.body).color),
      theme,
    );
    await env.screenshot(page, `${name}-${theme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

const deviceRows = (page) => page.locator('.mac-device-row');

// A text the Devices view would never show, put there by the test: a dash between blanks.
function addSeparatorToDevices() {
  new MutationObserver(() => {
    const devices = document.querySelector('.mac-devices');
    if (!devices || devices.querySelector('.test-separator')) return;
    const added = document.createElement('p');
    added.className = 'test-separator';
    added.textContent = 'Celulares - lista';
    devices.append(added);
  }).observe(document, { subtree: true, childList: true });
}

// A parenthesis on the page behind the pairing dialog, from the start.
function addParenthesisBehindTheDialog() {
  document.addEventListener('DOMContentLoaded', () => {
    const added = document.createElement('p');
    added.textContent = 'Terminais (2)';
    document.body.append(added);
  });
}

// The approval code never shows in the dialog, however often it is drawn again.
function hideApprovalCode() {
  new MutationObserver(() => {
    const code = document.querySelector('.mac-pair__approval output');
    if (code && code.textContent !== '') code.textContent = '';
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

const PASSED = 'PASS: Quenda v2 network flow, reserve-aware QR, transport badges and advanced diagnostics in';

// The in-page network check on the demo, run by the page itself from its address; its verdict is
// the title.
const networkCheckCases = [
  { name: 'network_check_fails_the_demo_phone_scan', search: '', theme: 'light', title: `${PASSED} light theme` },
  { name: 'network_check_fails_the_approval_code', search: '&approval=1', theme: 'dark', title: `${PASSED} dark theme` },
  { name: 'network_check_misses_a_separator_in_the_devices_view', search: '', theme: 'light', setup: addSeparatorToDevices, title: 'FAIL: Visible copy uses a forbidden separator in devices' },
  {
    name: 'network_check_misses_a_parenthesis_outside_the_dialog',
    search: '',
    theme: 'light',
    setup: addParenthesisBehindTheDialog,
    title: 'FAIL: Visible copy uses a forbidden separator in pairing while the reserve prepares',
  },
  { name: 'network_check_waits_forever_for_the_approval_code', search: '&approval=1', theme: 'light', setup: hideApprovalCode, title: 'FAIL: Timeout: pair approval' },
].map(({ name, search, theme, setup, title }) => [
  name,
  async (page, env) => {
    await page.emulateMedia({ colorScheme: theme });
    if (setup) await page.addInitScript(setup);
    await page.goto(`${env.origin}/index.html?tunnel=demo&network-check=1${search}`);
    await page.waitForFunction(() => /^(PASS|FAIL): /.test(document.title), undefined, { timeout: 60_000 });
    assert.equal(await page.title(), title);
  },
]);

export const networkTests = [
  ...networkCheckCases,
  [
    'qr_reader_misreads_the_pairing_dialogs_drawing',
    async (page, env) => {
      await page.goto(env.fixture('qr'));
      await page.waitForFunction(() => window.__qr !== undefined);
      const secret = Buffer.from('a pairing secret of 32 bytes....').toString('base64url');
      const code = `QUENDA2.${Buffer.from(
        JSON.stringify({
          v: 2,
          d: { id: 'd_Xk3vQ9mLw2Rt7YpZc1HbNa', n: 'Estação de trabalho', k: secret },
          o: `${'a'.repeat(56)}.onion:443`,
          c: [{ t: 'lan', a: '192.168.1.24:4740' }],
          s: secret,
          e: 1797500000,
          pid: 'p_f3Kd92LmQa0',
        }),
      ).toString('base64url')}`;
      for (const [text, density] of [
        [code, 1],
        [code, 2],
        ['Conexão de reserva pronta', 1],
        ['Conexão de reserva pronta', 3],
      ]) {
        const reading = await page.evaluate(([text, density]) => window.__qr.draw(text, density), [text, density]);
        assert.deepEqual(reading, { text, version: create(text, { errorCorrectionLevel: 'M' }).version, level: 'M' }, `at density ${density}`);
      }
      assert.deepEqual(await page.evaluate(() => window.__qr.readBlank()), { error: 'o canvas não tem módulos escuros' });
      assert.deepEqual(await page.evaluate(() => window.__qr.readBitmapCanvas()), { error: 'o canvas do QR não pôde ser lido' });
    },
  ],
  [
    'demo_network_skips_a_state_or_draws_an_unreadable_code',
    async (page, env) => {
      const lines = collectConsole(page);
      await page.addInitScript(recordToolbarLabels);
      await demoCode(page, env, '');
      const qr = await readQr(page);
      assert.ok(qr.width >= 280 && qr.height >= 280, `the canvas is ${qr.width} x ${qr.height}`);
      assert.deepEqual(qr.shown, [280, 280]);
      const code = pairingCode(qr.text);
      assert.equal(code.v, 2);
      assert.equal(code.demo, true);
      assert.match(code.pairId, /^p_demo_\d+$/);
      const timers = await page.locator('.mac-pair__timers').textContent();
      assert.match(timers, /1:(30|29)/);
      assert.match(timers, /10:00|9:59/);

      // The reserve prepares and is published; the toolbar passes every state on the way.
      await pass(page, 6000, 200);
      await page.locator('.mac-pair__reserve', { hasText: text('desktop.access.reserveReady') }).waitFor();
      assert.equal(await page.locator('.mac-pair__notice').count(), 0);
      const labels = await page.evaluate(() => window.__toolbarLabels);
      const at = (label) => labels.findIndex((shown) => (label instanceof RegExp ? label.test(shown) : shown === label));
      const preparing = new RegExp(`^${fill(text('desktop.tunnel.reservePreparing'), { progress: '\\d+' })}$`);
      assert.ok(at(text('desktop.tunnel.pairable')) >= 0, labels.join(' | '));
      assert.ok(at(text('desktop.tunnel.pairable')) < at(preparing), labels.join(' | '));
      assert.ok(at(preparing) < at(text('desktop.tunnel.accessible')), labels.join(' | '));
      assert.equal(at(text('desktop.tunnel.problem')), -1, labels.join(' | '));
      const words = await page.evaluate(() => window.__quendaTunnelStates);
      assert.deepEqual(
        words.filter((word) => ['pairable', 'reserve', 'accessible', 'problem'].includes(word)),
        ['pairable', 'reserve', 'accessible'],
      );
      assert.equal(await page.locator('.mac-sidebar__pair-label').textContent(), text('desktop.tunnel.accessible'));

      // The same code after the reserve came up, then a renewed one.
      assert.equal((await readQr(page)).text, qr.text);
      await pass(page, 90_000, 1000);
      const renewed = await readQr(page);
      assert.notEqual(renewed.text, qr.text);
      for (const secret of [qr.text, renewed.text]) {
        assert.deepEqual(await leaksOf(page, secret), []);
        assert.deepEqual(
          lines.filter((line) => line.text.includes(secret)),
          [],
        );
      }
      await screenshotBoth(page, env, 'pairing-dialog');
      await pairDialog(page).getByRole('button', { name: text('shared.action.close'), exact: true }).click();
      await pass(page, 1000);
      await pairDialog(page).waitFor({ state: 'detached' });
      assert.equal(await page.locator('canvas').count(), 0);
      assert.deepEqual(await leaksOf(page, renewed.text), []);
      assert.deepEqual(lines.filter((line) => line.type === 'error' || line.type === 'pageerror'), []);
    },
  ],
  [
    'demo_reserve_preparing_hides_its_progress_in_the_dialog',
    async (page, env) => {
      await boot(page, `${env.origin}/index.html?tunnel=demo&reserve=40&motion=0`);
      await openPairing(page);
      const reserve = page.locator('.mac-pair__reserve');
      await reserve.getByRole('progressbar', { name: text('desktop.access.reserve') }).waitFor();
      assert.match(await reserve.textContent(), new RegExp(`${text('desktop.access.reserve')}\\s*${fill(text('desktop.access.reservePreparing'), { progress: '40' })}`));
      assert.equal(await reserve.getByRole('progressbar').getAttribute('aria-valuenow'), '40');
      assert.equal(await page.locator('.mac-pair__notice').textContent(), text('desktop.pair.reserveNotice'));
      assert.equal(await page.locator('.mac-tunnel-status__label').textContent(), fill(text('desktop.tunnel.reservePreparing'), { progress: '40' }));
      await page.locator('.mac-pair__qr canvas').waitFor();
      await screenshotBoth(page, env, 'pairing-dialog-reserve');
    },
  ],
  [
    'approval_code_is_hidden_or_its_success_replaced_by_a_new_code',
    async (page, env) => {
      await demoCode(page, env, '&approval=1&reserve=ready');
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('quenda:demo-phone-scan')));
      const approval = page.locator('.mac-pair__approval');
      await approval.waitFor();
      const code = await approval.getByRole('status', { name: text('desktop.pair.approvalCode') }).textContent();
      assert.match(code, /^\d{4}$/);
      assert.ok((await approval.textContent()).includes(text('desktop.demo.newPhoneName')));
      await approval.getByRole('button', { name: text('desktop.pair.authorize'), exact: true }).click();
      await pass(page, 500);
      const linked = fill(text('desktop.pair.linked'), { name: text('desktop.demo.newPhoneName') });
      await page.locator('.mac-pair__success', { hasText: linked }).waitFor();
      // Long past the next rotation, the success view is still what the dialog shows.
      await pass(page, 90_000, 1000);
      assert.ok((await page.locator('.mac-pair__success').textContent()).includes(linked));
      assert.equal(await page.locator('.mac-pair__qr').count(), 0);
      await screenshotBoth(page, env, 'pairing-success');
    },
  ],
  [
    'paired_phone_is_missing_from_the_devices_view',
    async (page, env) => {
      await demoCode(page, env, '&reserve=ready');
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('quenda:demo-phone-scan')));
      await page.locator('.mac-pair__success').waitFor();
      await page.getByRole('button', { name: text('desktop.pair.openDevices'), exact: true }).click();
      await pass(page, 1000);
      await pairDialog(page).waitFor({ state: 'detached' });
      await page.waitForFunction((title) => document.getElementById('topbarTitle').textContent === title, text('desktop.view.devices.label'));
      await page.waitForFunction(() => document.querySelectorAll('.mac-device-row').length === 4);
      await page.waitForFunction(() => document.querySelector('.mac-access__count')?.textContent === '3');
      assert.equal(await page.locator('.mac-device-row.is-connected').count(), 3);
      assert.deepEqual(await page.locator('.mac-transport.is-direct').allTextContents(), [text('desktop.devices.transportDirect'), text('desktop.devices.transportDirect')]);
      assert.deepEqual(await page.locator('.mac-transport.is-tor').allTextContents(), [text('desktop.devices.transportReserve')]);
      const newRow = deviceRows(page).filter({ hasText: text('desktop.demo.newPhoneName') });
      assert.equal(await newRow.locator('.mac-transport.is-direct').count(), 1);
      assert.equal(await page.locator('.mac-devices__count').textContent(), fill(text('desktop.devices.authorizedMany'), { count: '4' }));
      assert.equal(await page.locator('.mac-devices').locator('input, select, textarea').count(), 0);

      await page.locator('.mac-access').getByRole('button', { name: text('desktop.access.advanced'), exact: true }).click();
      const body = page.locator('.mac-advanced[open] .mac-advanced__body');
      await body.waitFor();
      const shown = await body.textContent();
      for (const expected of ['192.168.1.24:4740', 'NAT-PMP', '.onion', text('desktop.access.published'), text('desktop.access.publicTor'), text('desktop.access.publicStun'), text('desktop.access.publicMdns')]) {
        assert.ok(shown.includes(expected), `the advanced section misses ${expected}`);
      }
      await body.getByRole('button', { name: text('desktop.devices.runDiagnostic'), exact: true }).click();
      await pass(page, 400);
      await page.locator('.mac-advanced__check-list li').nth(10).waitFor();
      assert.equal(await page.locator('.mac-advanced__check-list li').count(), 11);
      assert.equal(await page.locator('.mac-advanced__check-list li.is-warn').count(), 0);
      assert.ok((await page.locator('.mac-advanced__verdict').textContent()).includes(text('desktop.access.checksOk')));
      // No text on the view that a person reads uses a parenthesis or a dash as a separator.
      const visible = await page.evaluate(() => document.body.innerText);
      for (const separator of ['(', ')', '–', '—', ' - ']) assert.ok(!visible.includes(separator), `the page shows "${separator}"`);
      await page.evaluate(() => document.querySelector('.mac-content').scrollTo(0, 0));
      await screenshotBoth(page, env, 'devices-view');
      await page.locator('.mac-advanced').evaluate((element) => element.scrollIntoView());
      await screenshotBoth(page, env, 'devices-advanced');

      // Closed and opened again, the section has forgotten the last run.
      await page.locator('.mac-advanced__summary').click();
      await page.locator('.mac-advanced__body').waitFor({ state: 'detached' });
      await page.locator('.mac-advanced__summary').click();
      await body.waitFor();
      assert.equal(await page.locator('.mac-advanced__check-list').count(), 0);
      assert.ok((await page.locator('.mac-advanced__checks').textContent()).includes(text('desktop.access.checksDescription')));
    },
  ],
  [
    'failed_reserve_reads_as_a_working_network',
    async (page, env) => {
      await page.clock.install();
      await boot(page, `${env.origin}/index.html?tunnel=demo&reserve=failed&motion=0#dispositivos`);
      await page.waitForFunction((label) => document.querySelector('.mac-tunnel-status__label')?.textContent === label, text('desktop.tunnel.problem'));
      assert.equal(await page.locator('.mac-tunnel-status').getAttribute('class'), 'mac-tunnel-status is-bad');
      assert.equal(await page.locator('.mac-network-badge').textContent(), text('desktop.tunnel.problem'));
      await holdTime(page);
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('quenda:network-diagnostics')));
      const body = page.locator('.mac-advanced[open] .mac-advanced__body');
      await body.waitFor();
      // Opened from elsewhere, the section comes to the top of the view at once.
      await pass(page, 100);
      const top = await page.evaluate(() => document.querySelector('.mac-advanced').getBoundingClientRect().top);
      assert.ok(Math.abs(top - 64) <= 2, `the advanced section sits at ${top}`);
      await body.getByRole('button', { name: text('desktop.devices.runDiagnostic'), exact: true }).click();
      await pass(page, 400);
      await page.locator('.mac-advanced__check-list li').nth(10).waitFor();
      assert.deepEqual(await page.locator('.mac-advanced__check-list li.is-warn .mac-advanced__check-label').allTextContents(), [
        text('desktop.access.check.torProcess'),
        text('desktop.access.check.torBootstrap'),
        text('desktop.access.check.onionPublished'),
      ]);
      assert.ok((await page.locator('.mac-advanced__verdict.is-warn').textContent()).includes(text('desktop.access.checksWarn')));
      // A degraded network still pairs.
      await openPairing(page);
      await page.locator('.mac-pair__qr canvas').waitFor();
    },
  ],
  [
    'failed_start_is_missing_from_the_access_card',
    async (page, env) => {
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        get_preferences: { value: { network: { desktopName: 'Estação\u0007 norte', requireApproval: true } } },
        tunnel_call: { pick: 'command', answers: { 'net.start': { error: { code: 'tunnel_start', message: 'spawn failed', retryable: false } } } },
      });
      await boot(page, `${env.origin}/index.html?onboarding=skip#dispositivos`);
      await page.locator('.mac-access__error').waitFor();
      assert.equal(await page.locator('.mac-access__error').textContent(), text('desktop.tunnel.error.tunnelStart'));
      assert.equal(await page.locator('.mac-tunnel-status__label').textContent(), text('desktop.tunnel.problem'));
      assert.equal(await page.locator('.mac-access').locator('.mac-direct').textContent(), text('desktop.access.directFailed'));
      const sent = (await nativeCalls(page, 'tunnel_call')).map((call) => call.args);
      assert.deepEqual(sent, [{ command: 'net.start', args: { desktopName: 'Estação  norte', requireApproval: true } }]);
      const commands = (await nativeCalls(page)).map((call) => call.cmd);
      assert.ok(commands.indexOf('get_preferences') < commands.indexOf('tunnel_call'));
      // Nothing is tried again by itself.
      await page.waitForTimeout(500);
      assert.equal((await nativeCalls(page, 'tunnel_call')).length, 1);
      await env.screenshot(page, 'devices-failed-start');
    },
  ],
  [
    'devices_view_sends_empty_renames_or_lets_a_revocation_be_dismissed',
    async (page, env) => {
      const phones = [
        { id: 'd1', name: 'Moto do Rui', model: 'moto g84', platform: 'android', app: '2.4.0', connected: true, transports: ['direct'], lastTransport: 'direct' },
        { id: 'd2', name: 'iPhone da Bia', model: '', platform: 'ios', app: '', connected: false, transports: [], lastSeenAt: 'never' },
      ];
      const ready = { state: 'ready', direct: { state: 'listening', port: 4740, candidates: [] }, tor: { state: 'disabled' } };
      await installNativeSide(page, env, {
        app_platform: { value: LINUX_PLATFORM },
        get_preferences: { value: { network: {} } },
        tunnel_call: {
          pick: 'command',
          answers: {
            'net.start': { value: ready },
            'devices.list': { value: { devices: phones } },
            'devices.rename': { value: { ...phones[0], name: 'Moto' } },
            'devices.revoke': { value: { sessions: 0, sockets: 0 }, afterMs: 60_000 },
          },
        },
      });
      await page.clock.install();
      await boot(page, `${env.origin}/index.html?onboarding=skip&motion=0#dispositivos`);
      await page.waitForFunction(() => document.querySelectorAll('.mac-device-row').length === 2);
      const second = deviceRows(page).nth(1);
      assert.deepEqual(
        [await second.locator('.mac-device-row__model').textContent(), await second.locator('.mac-device-row__app').textContent()],
        [text('desktop.devices.modelMissing'), text('desktop.devices.appVersionMissing')],
      );
      assert.ok((await second.textContent()).includes(text('desktop.time.noRecord')));
      const renames = async () => (await nativeCalls(page, 'tunnel_call')).filter((call) => call.args.command === 'devices.rename');

      const first = deviceRows(page).first();
      const rename = first.getByRole('button', { name: fill(text('desktop.devices.rename'), { name: 'Moto do Rui' }), exact: true });
      const field = first.getByRole('textbox', { name: fill(text('desktop.devices.rename'), { name: 'Moto do Rui' }) });
      for (const typed of ['Moto do Rui', '   ', '  Moto do Rui ']) {
        await rename.click();
        await field.fill(typed);
        await field.press('Enter');
        await field.waitFor({ state: 'detached' });
        assert.equal(await first.locator('.mac-device-row__title').textContent(), 'Moto do Rui');
      }
      await rename.click();
      await field.fill('xyz');
      await field.press('Escape');
      await field.waitFor({ state: 'detached' });
      assert.deepEqual(await renames(), []);
      await rename.click();
      await field.fill('  Moto ');
      await field.press('Enter');
      await first.locator('.mac-device-row__title', { hasText: /^Moto$/ }).waitFor();
      assert.deepEqual((await renames()).map((call) => call.args.args), [{ deviceId: 'd1', name: 'Moto' }]);
      await page.locator('.mac-toast', { hasText: text('desktop.devices.renamed') }).waitFor();

      // A revocation on its way holds its dialog against Escape, the backdrop and the close button.
      await second.getByRole('button', { name: fill(text('desktop.devices.revoke'), { name: 'iPhone da Bia' }), exact: true }).click();
      const confirm = page.getByRole('dialog', { name: text('desktop.devices.revokeTitle') });
      await confirm.waitFor();
      assert.equal(await confirm.locator('.mac-devices__revoke-text').textContent(), fill(text('desktop.devices.revokeDescription'), { name: 'iPhone da Bia' }));
      await confirm.getByRole('button', { name: text('desktop.devices.revokeAccess'), exact: true }).click();
      await confirm.getByRole('button', { name: text('desktop.devices.revoking'), exact: true }).waitFor();
      await page.keyboard.press('Escape');
      await page.mouse.click(5, 5);
      await confirm.getByRole('button', { name: text('shared.action.close'), exact: true }).click();
      await page.clock.runFor(1000);
      assert.equal(await confirm.isVisible(), true);
      assert.equal(await confirm.getByRole('button', { name: text('desktop.action.cancel'), exact: true }).isDisabled(), true);
      await env.screenshot(page, 'devices-revoking');
      await page.clock.fastForward(60_000);
      await confirm.waitFor({ state: 'detached' });
      await page.waitForFunction(() => document.querySelectorAll('.mac-device-row').length === 1);
      await page.locator('.mac-toast', { hasText: text('desktop.devices.revoked') }).waitFor();
      const revokes = (await nativeCalls(page, 'tunnel_call')).filter((call) => call.args.command === 'devices.revoke');
      assert.deepEqual(revokes.map((call) => call.args.args), [{ deviceId: 'd2' }]);

      // The tunnel says the last one was revoked elsewhere: the empty list offers pairing.
      await emitNativeEvent(page, 'tunnel://devices', { event: 'devices.changed', data: { deviceId: 'd1', revoked: true }, ts: '2025-01-01T00:00:00Z' });
      await page.waitForFunction(() => document.querySelectorAll('.mac-device-row').length === 0);
      assert.equal(await page.locator('.mac-devices__count').textContent(), fill(text('desktop.devices.authorizedMany'), { count: '0' }));
      assert.equal(await page.locator('.mac-access__count').textContent(), '0');
      await page.getByRole('button', { name: text('desktop.pair.generate'), exact: true }).click();
      await pairDialog(page).waitFor();
    },
  ],
];
