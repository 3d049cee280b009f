// The phone page in a phone-sized Chromium (touch, device pixel ratio 3) against a stand-in
// desktop bridge and a stand-in phone app: the app's message port records what the page posts and
// approves what it is asked to, the bridge answers from its own table of terminals and files.
import { startFakeBridge } from './fake-bridge.mjs';
import { PHONE_CONTEXT, phoneApp } from './phone-app.mjs';

const options = { context: PHONE_CONTEXT };

let bridge = null;
async function fakeBridge() {
  bridge ??= await startFakeBridge();
  return bridge;
}

export async function stopPhoneBridge() {
  await bridge?.close();
  bridge = null;
}

const HOME = '/home/quenda/proj';
const historyLines = (count) => Array.from({ length: count }, (_, index) => `linha ${index + 1} do histórico\r\n`).join('');

function desktop(extra = {}) {
  return {
    terminals: [
      { id: 7, tag: 's-api', cwd: `${HOME}/api`, name: 'api', subtitle: 'servidor', history: 'pronto\r\n$ ' },
      { id: 8, tag: 's-web', cwd: `${HOME}/web`, name: 'web', history: '$ ' },
    ],
    ...extra,
  };
}

async function openPhone(page, env, app = {}, query = '') {
  const fake = await fakeBridge();
  await page.addInitScript(phoneApp, app);
  await page.goto(`${env.origin}/mobile.html?bridge=${encodeURIComponent(fake.url)}${query}`);
  return fake;
}

const shellMessages = (page, type) => page.evaluate((wanted) => window.__shellMessages.filter((message) => message.type === wanted), type);

async function openTerminal(page, fake, name = 'api') {
  await page.getByRole('button', { name: new RegExp(`^${name}`) }).first().tap();
  await page.locator('.phone-terminal--terminal').waitFor();
  // The phone takes the terminal as it shows it.
  await fake.until(() => fake.calls('pty_view_claim').length > 0, 'a claim of the shown terminal');
  await page.locator('.phone-terminal__area:not(.is-elsewhere)').waitFor();
}

async function written(fake, data) {
  await fake.until(() => fake.calls('pty_write').some((call) => call.args.data === data), `a write of ${JSON.stringify(data)}`);
}

export const phoneTests = [
  [
    'phone_page_says_hello_hides_its_strip_once_welcomed_and_lists_the_desktops_terminals',
    async (page, env) => {
      const fake = await fakeBridge();
      fake.reset(desktop(), { holdUntilReleased: true });
      const refused = [];
      page.on('console', (message) => {
        if (message.text().includes('Content Security Policy')) refused.push(message.text());
      });
      await openPhone(page, env);
      await fake.until(() => fake.state.hellos.length === 1, 'a hello');
      const hello = fake.state.hellos[0];
      if (JSON.stringify(hello) !== JSON.stringify({ type: 'hello', version: 1, token: null, client: 'quenda-ios', app: '0.1.0' })) {
        throw new Error(`unexpected hello ${JSON.stringify(hello)}`);
      }
      await page.locator('.ios-header--strip.ios-header--strip-connecting', { hasText: 'Conectando' }).waitFor();
      fake.releaseWelcomes();
      await page.locator('.ios-header').waitFor({ state: 'detached' });
      await page.getByRole('button', { name: /^api/ }).waitFor();
      await page.getByText('2 sessões').waitFor();
      await env.screenshot(page, 'phone-list-light');
      // Search is plain lower-casing: the subtitle matches, another word does not.
      await page.getByPlaceholder(/Buscar/).fill('SERVIDOR');
      await page.getByRole('button', { name: /^web/ }).waitFor({ state: 'detached' });
      await page.getByRole('button', { name: /^api/ }).waitFor();
      if (refused.length) throw new Error(`the page's policy refused: ${refused[0]}`);
    },
    options,
  ],
  [
    'terminals_view_that_cannot_load_says_so_and_offers_a_reload',
    async (page, env) => {
      const fake = await fakeBridge();
      fake.reset(desktop());
      const chunk = /\/assets\/PhoneTerminais-[^/]*\.js$/;
      await page.route(chunk, (route) => route.abort());
      await openPhone(page, env);
      await page.getByRole('alert').getByText('Não foi possível carregar esta tela.').waitFor();
      await page.unroute(chunk);
      await page.getByRole('button', { name: 'Recarregar' }).tap();
      await page.getByRole('button', { name: /^api/ }).waitFor();
    },
    options,
  ],
  [
    'revoked_phone_shows_removed_and_never_tries_again',
    async (page, env) => {
      const fake = await fakeBridge();
      fake.reset(desktop());
      await page.clock.install();
      await openPhone(page, env, {}, '');
      await page.getByRole('button', { name: /^api/ }).waitFor();
      const hellos = fake.state.hellos.length;
      fake.closeAll(4401, 'Dispositivo revogado.');
      await page.locator('.ios-header--strip-removed', { hasText: 'Celular removido' }).waitFor();
      await page.clock.runFor(60_000);
      // A reconnect would have said hello again long before a minute of back-off.
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      if (fake.state.hellos.length !== hellos || fake.connectionCount() !== 0) throw new Error('the page tried again after 4401');
      await env.screenshot(page, 'phone-removed');
    },
    options,
  ],
  [
    'terminal_keys_send_their_bytes_behind_one_approval_and_keep_the_keyboard',
    async (page, env) => {
      const fake = await fakeBridge();
      fake.reset(desktop());
      await openPhone(page, env);
      await openTerminal(page, fake);
      await page.locator('.phone-terminal__host .xterm').tap();
      const hasFocus = () => page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea') ?? false);
      if (!(await hasFocus())) throw new Error('the terminal did not take the keyboard');
      await page.getByRole('button', { name: 'Ctrl C' }).tap();
      await written(fake, '\x03');
      await page.getByRole('button', { name: 'Seta para cima' }).tap();
      await written(fake, '\x1b[A');
      if (!(await hasFocus())) throw new Error('a key took the keyboard from the terminal');
      const input = (await shellMessages(page, 'auth')).filter((message) => message.reason === 'Autorizar digitação neste terminal');
      if (input.length !== 1) throw new Error(`expected one input approval, got ${input.length}`);
      await env.screenshot(page, 'phone-terminal');
      // Leaving gives the terminal back; coming back to it takes it again.
      await page.getByRole('button', { name: 'Voltar para sessões' }).tap();
      await fake.until(() => fake.calls('pty_view_release').length === 1, 'the release on leaving');
      const claims = fake.calls('pty_view_claim').length;
      await page.getByRole('button', { name: /^api/ }).first().tap();
      await fake.until(() => fake.calls('pty_view_claim').length > claims, 'a claim on coming back');
      await page.locator('.phone-terminal__area:not(.is-elsewhere)').waitFor();
    },
    options,
  ],
  [
    'terminal_held_by_the_desktop_shows_the_take_control_card_which_claims_with_the_fitted_size',
    async (page, env) => {
      const fake = await fakeBridge();
      fake.reset(desktop());
      await openPhone(page, env, { theme: 'dark' });
      await openTerminal(page, fake);
      fake.desktopTakes(7);
      const card = page.getByRole('status').filter({ hasText: 'O terminal está em outro dispositivo' });
      await card.waitFor();
      if (!(await page.getByRole('button', { name: 'Ctrl C' }).isDisabled())) throw new Error('keys stayed enabled without the terminal');
      await env.screenshot(page, 'phone-take-control-dark');
      const before = fake.calls('pty_view_claim').length;
      await page.getByRole('button', { name: 'Ajustar à tela e assumir controle' }).tap();
      await fake.until(() => fake.calls('pty_view_claim').length > before, 'a claim from the card');
      await card.waitFor({ state: 'detached' });
      const claim = fake.calls('pty_view_claim').at(-1).args;
      const fitted = await page.evaluate(() => {
        const screen = document.querySelector('.phone-terminal__host .xterm-screen').getBoundingClientRect();
        const host = document.querySelector('.phone-terminal__host').getBoundingClientRect();
        return { screen: screen.width, host: host.width };
      });
      if (claim.cols < 20 || claim.cols > 60 || fitted.screen > fitted.host) throw new Error(`claim ${JSON.stringify(claim)} does not fit ${JSON.stringify(fitted)}`);
    },
    options,
  ],
  [
    'composer_asks_twice_before_sending_lines_one_by_one_and_sends_at_once_under_bracketed_paste',
    async (page, env) => {
      const fake = await fakeBridge();
      fake.reset(desktop());
      await openPhone(page, env);
      await openTerminal(page, fake);
      await page.getByRole('button', { name: 'Escrever texto para o terminal' }).tap();
      const field = page.getByRole('dialog', { name: 'Escrever texto' }).getByRole('textbox');
      await field.fill('echo um\necho dois');
      await page.getByText('2 linhas').waitFor();
      await page.getByRole('button', { name: 'Enviar', exact: true }).tap();
      await page.getByRole('alert').filter({ hasText: 'não aceita colagem em bloco' }).waitFor();
      await env.screenshot(page, 'phone-composer');
      if (fake.calls('pty_write').length !== 0) throw new Error('the first press sent something');
      await page.getByRole('button', { name: 'Enviar mesmo assim' }).tap();
      await written(fake, 'echo um\recho dois');
      await written(fake, '\r');
      // The program asks for bracketed paste: the same text goes at once, wrapped.
      fake.output(7, '\x1b[?2004hPRONTO');
      await page.locator('.phone-terminal__host .xterm-rows', { hasText: 'PRONTO' }).waitFor();
      await field.fill('a\nb');
      await page.getByRole('button', { name: 'Enviar', exact: true }).tap();
      await written(fake, '\x1b[200~a\rb\x1b[201~');
    },
    options,
  ],
  [
    'files_pane_shows_the_first_200_entries_reopens_without_asking_and_drops_a_late_preview',
    async (page, env) => {
      const fake = await fakeBridge();
      let release;
      const late = new Promise((resolve) => (release = resolve));
      const big = Array.from({ length: 230 }, (_, index) => ({ name: `f${String(index).padStart(3, '0')}.txt`, path: `big/f${String(index).padStart(3, '0')}.txt`, kind: 'file', size: 10 }));
      fake.reset(
        desktop({
          files: {
            7: {
              '': [
                { name: 'big', path: 'big', kind: 'dir', size: 0 },
                { name: 'slow.txt', path: 'slow.txt', kind: 'file', size: 5 },
                { name: 'README.md', path: 'README.md', kind: 'file', size: 20 },
              ],
              big,
            },
          },
          contents: { 'README.md': '# API\n\nServidor de teste.\n', 'slow.txt': { wait: late, text: 'chegou tarde' } },
        }),
      );
      await openPhone(page, env);
      await openTerminal(page, fake);
      await page.getByRole('button', { name: 'Arquivos da sessão' }).tap();
      const folder = page.getByRole('treeitem', { name: 'big' });
      await folder.tap();
      await page.getByText('Exibindo os primeiros 200 itens.').waitFor();
      if ((await page.getByRole('treeitem', { name: /^f\d+\.txt$/ }).count()) !== 200) throw new Error('not 200 entries');
      await env.screenshot(page, 'phone-files');
      const listings = fake.calls('pty_files_list').length;
      await folder.tap();
      await folder.tap();
      await page.getByText('Exibindo os primeiros 200 itens.').waitFor();
      if (fake.calls('pty_files_list').length !== listings) throw new Error('reopening a listed folder asked the desktop again');
      await folder.tap();
      await page.getByRole('treeitem', { name: 'README.md' }).tap();
      await page.getByRole('region', { name: 'Prévia do arquivo' }).getByText('Servidor de teste.').waitFor();
      await env.screenshot(page, 'phone-preview');
      await page.getByRole('button', { name: 'Voltar para arquivos' }).tap();
      await page.getByRole('treeitem', { name: 'slow.txt' }).tap();
      await fake.until(() => fake.calls('pty_file_read').some((call) => call.args.path === 'slow.txt'), 'the slow read');
      await page.getByRole('button', { name: 'Voltar para arquivos' }).tap();
      release();
      await fake.until(() => fake.answered('pty_file_read') === 2, 'the late answer');
      await page.getByRole('treeitem', { name: 'README.md' }).tap();
      await page.getByText('Servidor de teste.').waitFor();
      if ((await page.getByText('chegou tarde').count()) !== 0) throw new Error('a late answer was shown');
    },
    options,
  ],
  [
    'phone_page_loads_none_of_the_desktops_own_modules_through_its_panes',
    async (page, env) => {
      const fake = await fakeBridge();
      fake.reset(desktop({ files: { 7: { '': [{ name: 'README.md', path: 'README.md', kind: 'file', size: 20 }] } }, contents: { 'README.md': '# API\n\nleia-me\n' } }));
      const loaded = [];
      page.on('request', (request) => loaded.push(new URL(request.url()).pathname));
      await openPhone(page, env);
      await openTerminal(page, fake);
      await page.getByRole('button', { name: 'Arquivos da sessão' }).tap();
      await page.getByRole('treeitem', { name: 'README.md' }).tap();
      await page.getByRole('region', { name: 'Prévia do arquivo' }).getByText('leia-me').waitFor();
      // The editor, the desktop's Terminals view with its development browser, the document
      // graph and the sheet and document readers are built as files of their own.
      const desktopOnly = loaded.filter((path) => /\/assets\/(editor|reader|spreadsheet|browser|docgraph|TerminaisView)-/.test(path));
      if (desktopOnly.length) throw new Error(`the phone page loaded ${desktopOnly.join(', ')}`);
      if (!loaded.some((path) => /\/assets\/PhoneTerminais-/.test(path))) throw new Error(`no phone terminals module among ${loaded.join(', ')}`);
    },
    options,
  ],
  [
    'a_swipe_scrolls_the_terminal_history',
    async (page, env) => {
      const fake = await fakeBridge();
      fake.reset({ terminals: [{ id: 7, tag: 's-api', cwd: `${HOME}/api`, name: 'api', history: historyLines(300) }] });
      await openPhone(page, env);
      await openTerminal(page, fake);
      const viewportY = () =>
        page.evaluate(() => {
          const rows = document.querySelectorAll('.phone-terminal__host .xterm-rows > div');
          return [...rows].map((row) => row.textContent).join('\n');
        });
      await page.waitForFunction(() => document.querySelector('.phone-terminal__host .xterm-rows')?.textContent.includes('linha 300'));
      const before = await viewportY();
      const box = await page.locator('.phone-terminal__host').boundingBox();
      const client = await page.context().newCDPSession(page);
      const x = box.x + box.width / 2;
      const touch = (type, y) => client.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });
      await touch('touchStart', box.y + 40);
      for (let step = 1; step <= 10; step++) await touch('touchMove', box.y + 40 + step * 30);
      await touch('touchEnd');
      await page.waitForFunction((shown) => {
        const rows = document.querySelectorAll('.phone-terminal__host .xterm-rows > div');
        return [...rows].map((row) => row.textContent).join('\n') !== shown;
      }, before);
      if ((await viewportY()).includes('linha 300')) throw new Error('the history did not move up');
      await page.getByRole('button', { name: /Voltar ao fim/ }).waitFor();
    },
    options,
  ],
  [
    'route_survives_a_reload_and_the_back_gesture_walks_it_to_the_app',
    async (page, env) => {
      const fake = await fakeBridge();
      fake.reset(desktop({ files: { 7: { '': [{ name: 'README.md', path: 'README.md', kind: 'file', size: 20 }] } }, contents: { 'README.md': 'leia-me' } }));
      await openPhone(page, env);
      await openTerminal(page, fake);
      await page.getByRole('button', { name: 'Arquivos da sessão' }).tap();
      await page.getByRole('treeitem', { name: 'README.md' }).tap();
      await page.getByText('leia-me').waitFor();
      await page.reload();
      await page.getByText('leia-me').waitFor();
      const back = () => page.evaluate(() => window.__quendaShellReceive({ type: 'navigate-back' }));
      await back();
      await page.getByRole('treeitem', { name: 'README.md' }).waitFor();
      await back();
      await page.locator('.phone-terminal--terminal').waitFor();
      await back();
      await page.locator('.phone-terminal--list').waitFor();
      await back();
      await page.waitForFunction(() => window.__shellMessages.some((message) => message.type === 'navigate-back'));
    },
    options,
  ],
  [
    'an_on_screen_keyboard_pins_the_page_to_the_band_above_it',
    async (page, env) => {
      const fake = await fakeBridge();
      fake.reset(desktop());
      // A visual viewport that the test moves, as an on-screen keyboard would.
      await page.addInitScript(() => {
        const viewport = new EventTarget();
        Object.assign(viewport, { height: window.innerHeight, offsetTop: 0, scale: 1, width: window.innerWidth });
        Object.defineProperty(window, 'visualViewport', { value: viewport });
        window.__keyboard = (height) => {
          viewport.height = window.innerHeight - height;
          viewport.dispatchEvent(new Event('resize'));
        };
      });
      await openPhone(page, env);
      await openTerminal(page, fake);
      await page.evaluate(() => window.__keyboard(79));
      if ((await page.locator('.ios-shell--keyboard').count()) !== 0) throw new Error('79 px counted as a keyboard');
      await page.evaluate(() => window.__keyboard(300));
      const shell = page.locator('.ios-shell--keyboard');
      await shell.waitFor();
      const box = await shell.boundingBox();
      if (Math.round(box.height) !== 844 - 300 || Math.round(box.y) !== 0) throw new Error(`the page is not pinned above the keyboard: ${JSON.stringify(box)}`);
      await env.screenshot(page, 'phone-keyboard');
    },
    options,
  ],
];
