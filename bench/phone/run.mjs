// bench/phone: the phone page (mobile.html as the desktop ships it) in a phone-sized Chromium with
// its processor slowed 4× against a plain page (plain.html: one terminal of the same emulator with
// the phone's options and renderer over one WebSocket), both served by one loopback server with
// the tunnel edge's cache headers:
//   - the first useful screen, cold and warm cache, with the bytes loaded before it: the session
//     list drawn from `pty_list` against the plain page's first output row, and which desktop-only
//     modules (editor, graph, browser, sheets) the phone page loaded;
//   - the output rate of 25 MB through the browser tests' stand-in bridge under the desktop's flow
//     rule, with the longest stall of the page's thread, and from a real pty through the real
//     bridge of quenda-desktop (started here with --dev-open-bridge, under the caller's X server);
//   - key to painted echo over 500 keys, the stand-in bridge echoing each write.
// Medians of 5; prints figures and ratios next to their goals and never fails on a time.
//
//   node bench/phone/run.mjs <build dir> [--real-only]
//
// With --real-only, only the rate through the real bridge is measured.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, '..', '..', 'frontend');
const dist = join(frontend, '..', 'desktop', 'dist');
const browserTests = join(frontend, 'tests', 'browser');
const { build } = await import(join(frontend, 'node_modules', 'vite', 'dist', 'node', 'index.js'));
const { startStaticServer } = await import(join(browserTests, 'static-server.mjs'));
const { launchChromium } = await import(join(browserTests, 'chromium.mjs'));
const { startFakeBridge } = await import(join(browserTests, 'fake-bridge.mjs'));
const { PHONE_CONTEXT, phoneApp } = await import(join(browserTests, 'phone-app.mjs'));

const RUNS = 5;
const CPU_SLOWDOWN = 4;
const FLOOD_BYTES = 25 * 1000 * 1000;
const KEYS = 500;
// Keys before these, while the approval and the first frames settle, are not counted.
const WARM_KEYS = 10;
// Desktop-only modules by the names of their files.
const DESKTOP_ONLY = /\/assets\/(editor|docgraph|DocGraph|browser|Browser|spreadsheet|xlsx|sheet)[-.]/;
const TERMINAL = 7;
const progress = (what) => process.stderr.write(`bench/phone: ${what}\n`);

const build_dir = process.argv[2];
const realOnly = process.argv[3] === '--real-only';
if (!build_dir || !existsSync(join(dist, 'mobile.html'))) {
  console.error('usage: bench/phone/run.mjs <build dir>, with the page built into desktop/dist');
  process.exit(2);
}
const desktopProgram = join(build_dir, 'desktop', 'quenda-desktop');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, share) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * share))];

// 25 MB of a build's output: numbered lines, some coloured, counted in bytes and never cut inside
// one. The `cat` of it then ends on a fresh line, and the marker echoed after it is a row of its own.
const flood = (() => {
  const lines = [];
  let length = 0;
  for (let index = 0; length < FLOOD_BYTES; index++) {
    const line = Buffer.from(index % 10 === 0 ? `\x1b[32mok\x1b[0m passo ${index} compilado em src/modulo${index % 97}.ts\r\n` : `linha ${index} de saída do processo com algum texto a mais\r\n`);
    lines.push(line);
    length += line.length;
  }
  return Buffer.concat(lines);
})();

// A page in a fresh phone context with the processor slowed; the phone app around it.
async function phonePage(browser) {
  const context = await browser.newContext(PHONE_CONTEXT);
  await context.addInitScript(phoneApp, {});
  const page = await context.newPage();
  page.setDefaultTimeout(300_000);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: CPU_SLOWDOWN });
  return { context, page };
}

const PHONE_ROWS = '.phone-terminal__host .xterm-rows';
const PLAIN_ROWS = '#terminal .xterm-rows';

// Time from the navigation's start until `ready` holds in a drawn frame.
async function loadTime(page, url, ready) {
  await page.goto(url, { waitUntil: 'commit' });
  return page.waitForFunction(ready, null, { polling: 'raf' }).then((handle) => handle.jsonValue());
}
const listDrawn = () => document.querySelector('.phone-terminal__cards .terminais-card__name') !== null && performance.now();
const rowDrawn = () => [...(document.querySelector('#terminal .xterm-rows')?.children ?? [])].some((row) => row.textContent.trim() !== '') && performance.now();

// Cold: each load in a context of its own; warm: five more loads in one context after a first.
// The paths are those of the first cold load.
async function firstScreen(browser, server, url, ready) {
  const cold = [];
  const coldBytes = [];
  let paths = [];
  for (let run = 0; run < RUNS; run++) {
    const { context, page } = await phonePage(browser);
    server.forget();
    cold.push(await loadTime(page, url, ready));
    coldBytes.push(server.served().bytes);
    if (run === 0) paths = server.served().paths;
    await context.close();
  }
  const { context, page } = await phonePage(browser);
  await loadTime(page, url, ready);
  const warm = [];
  const warmBytes = [];
  for (let run = 0; run < RUNS; run++) {
    server.forget();
    warm.push(await loadTime(page, url, ready));
    warmBytes.push(server.served().bytes);
  }
  await context.close();
  return { cold: median(cold), coldBytes: median(coldBytes), warm: median(warm), warmBytes: median(warmBytes), paths };
}

// Starts probing the page's thread with 10 ms timers; `stop()` answers the longest gap beyond them.
const startStallProbe = (page) =>
  page.evaluate(() => {
    let last = performance.now();
    window.__stall = 0;
    window.__probing = true;
    const tick = () => {
      const now = performance.now();
      window.__stall = Math.max(window.__stall, now - last - 10);
      last = now;
      if (window.__probing) setTimeout(tick, 10);
    };
    setTimeout(tick, 10);
  });
const stopStallProbe = (page) => page.evaluate(() => ((window.__probing = false), window.__stall));

const ackedBytes = (fake) => fake.calls('pty_ack').reduce((sum, call) => sum + (call.args.id === TERMINAL ? call.args.bytes : 0), 0);

// 25 MB written to the stand-in's terminal while the page shows it: the time until the page has
// acknowledged all of it, and the longest stall meanwhile.
async function floodThroughFake(page, fake) {
  const before = ackedBytes(fake);
  await startStallProbe(page);
  const started = performance.now();
  fake.output(TERMINAL, flood);
  await fake.until(() => ackedBytes(fake) - before >= flood.length, 'the whole flood acknowledged', 600_000);
  const seconds = (performance.now() - started) / 1000;
  return { rate: flood.length / 1e6 / seconds, stall: await stopStallProbe(page) };
}

// Each key's time from its key press to the next frame drawn after the terminal's rows changed.
async function keyEchoes(page, rows, focus) {
  await focus();
  await page.evaluate((selector) => {
    window.__echoes = [];
    let pressed = null;
    document.addEventListener('keydown', () => (pressed = performance.now()), true);
    new MutationObserver(() => {
      if (pressed === null) return;
      const at = pressed;
      pressed = null;
      requestAnimationFrame(() => setTimeout(() => window.__echoes.push(performance.now() - at), 0));
    }).observe(document.querySelector(selector), { subtree: true, childList: true, characterData: true });
  }, rows);
  for (let key = 0; key < KEYS + WARM_KEYS; key++) {
    await page.keyboard.press(String.fromCharCode(97 + (key % 26)));
    await page.waitForFunction((count) => window.__echoes.length >= count, key + 1, { polling: 'raf' });
    // A line's worth of keys, then a fresh line, so the echo never wraps into scrolling.
    if (key % 30 === 29) {
      await page.keyboard.press('Enter');
      await page.waitForFunction((count) => window.__echoes.length >= count, key + 2, { polling: 'raf' });
      await page.evaluate(() => window.__echoes.pop());
    }
  }
  const echoes = await page.evaluate(() => window.__echoes);
  return percentile(echoes.slice(WARM_KEYS), 0.99);
}

async function openPhoneTerminal(page, url) {
  await page.goto(url);
  await page.locator('.phone-terminal__cards').getByRole('button', { name: /^api/ }).first().tap();
  await page.locator('.phone-terminal__area:not(.is-elsewhere)').waitFor();
}
async function openPlainTerminal(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => window.__plain?.ready && true);
  await page.evaluate(() => window.__plain.ready);
}

const fixture = () => ({ terminals: [{ id: TERMINAL, tag: 's-api', cwd: '/home/quenda/api', name: 'api', history: 'pronto\r\n$ ' }] });
const echoing = (fake) => {
  fake.state.handlers.pty_write = ({ id, data }) => {
    fake.output(id, data === '\r' ? '\r\n' : data);
    return null;
  };
};

// `report` prints each group of figures as soon as it is measured.
async function measureFake(browser, server, fake, report) {
  const bridge = encodeURIComponent(fake.url);
  const phoneUrl = `${server.origin}/mobile.html?bridge=${bridge}`;
  const plainUrl = `${server.origin}/plain/plain.html?bridge=${bridge}&id=${TERMINAL}`;
  const figures = {};
  fake.reset(fixture());
  progress('first screen');
  figures.phoneScreen = await firstScreen(browser, server, phoneUrl, listDrawn);
  figures.plainScreen = await firstScreen(browser, server, plainUrl, rowDrawn);
  report.screens(figures.phoneScreen, figures.plainScreen);

  progress('output through the stand-in bridge');
  const rates = { phone: [], plain: [], phoneStall: [], plainStall: [] };
  for (let run = 0; run < RUNS; run++) {
    for (const [name, open] of [
      ['phone', (page) => openPhoneTerminal(page, phoneUrl)],
      ['plain', (page) => openPlainTerminal(page, plainUrl)],
    ]) {
      fake.reset(fixture());
      const { context, page } = await phonePage(browser);
      await open(page);
      const { rate, stall } = await floodThroughFake(page, fake);
      rates[name].push(rate);
      rates[`${name}Stall`].push(stall);
      progress(`${name} ${rate.toFixed(1)} MB/s, longest stall ${stall.toFixed(0)} ms`);
      await context.close();
    }
  }
  figures.rates = Object.fromEntries(Object.entries(rates).map(([name, values]) => [name, median(values)]));
  report.rates(figures.rates);

  progress('key to painted echo');
  fake.reset(fixture());
  echoing(fake);
  let { context, page } = await phonePage(browser);
  await openPhoneTerminal(page, phoneUrl);
  figures.phoneEcho = await keyEchoes(page, PHONE_ROWS, () => page.locator('.phone-terminal__host .xterm').tap());
  await context.close();
  fake.reset(fixture());
  echoing(fake);
  ({ context, page } = await phonePage(browser));
  await openPlainTerminal(page, plainUrl);
  figures.plainEcho = await keyEchoes(page, PLAIN_ROWS, () => page.evaluate(() => window.__plain.term.focus()));
  await context.close();
  report.echoes(figures.phoneEcho, figures.plainEcho);
  return figures;
}

const freePort = () =>
  new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

// quenda-desktop with its bridge open to local pages, in a home of its own with a file to print.
async function startDesktop() {
  const home = await mkdtemp(join(tmpdir(), 'quenda-bench-phone-'));
  const port = await freePort();
  const url = `ws://127.0.0.1:${port}/pty`;
  await mkdir(join(home, 'api'));
  await writeFile(join(home, 'api', 'flood.txt'), flood);
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_STATE_HOME: join(home, 'state'),
    SHELL: '/bin/bash',
    QUENDA_BRIDGE_PORT: String(port),
    NO_AT_BRIDGE: '1',
    ASAN_OPTIONS: 'detect_leaks=0',
  };
  const child = spawn(desktopProgram, ['--dev-open-bridge'], { env, stdio: 'ignore' });
  // Its log goes to app.log in its data folder, standard error being no terminal.
  const opened = `Ponte Quenda em ws://127.0.0.1:${port}\n`;
  const log = async () => {
    const found = await readdir(join(home, 'data'), { recursive: true }).catch(() => []);
    const name = found.find((path) => path.endsWith('app.log'));
    return name ? readFile(join(home, 'data', name), 'utf8').catch(() => '') : '';
  };
  const started = Date.now();
  while (!(await log()).includes(opened)) {
    if (child.exitCode !== null || Date.now() - started > 120_000) throw new Error(`quenda-desktop did not open its bridge; its log:\n${(await log()).slice(-2000)}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  return {
    url,
    home,
    async close() {
      const ended = new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      child.kill('SIGTERM');
      const late = setTimeout(() => child.kill('SIGKILL'), 20_000);
      await ended;
      clearTimeout(late);
      // Its web process may still be writing its shader cache for a moment after it ended.
      await rm(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    },
  };
}

// One bridge client of node's own: starts a shell in ~/api and answers its terminal id. It leaves
// at once, which leaves the shell running: as a subscriber that never acknowledges, it would hold
// the terminal's output back at the first flood until the bridge detached it.
async function spawnShell(url, cwd) {
  const { WebSocket } = await import(join(frontend, 'node_modules', 'ws', 'wrapper.mjs'));
  const socket = new WebSocket(url, { origin: 'http://127.0.0.1' });
  await new Promise((resolve, reject) => (socket.once('open', resolve), socket.once('error', reject)));
  const frames = [];
  socket.on('message', (data, binary) => !binary && frames.push(JSON.parse(String(data))));
  const next = async (type, id) => {
    for (;;) {
      const index = frames.findIndex((frame) => frame.type === type && (id === undefined || frame.id === id));
      if (index >= 0) return frames.splice(index, 1)[0];
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };
  socket.send(JSON.stringify({ type: 'hello', version: 1, token: null, client: 'bench', app: '0.1.0' }));
  await next('welcome');
  socket.send(JSON.stringify({ type: 'call', id: 1, cmd: 'pty_spawn', args: { cwd, cols: 80, rows: 24, onOutput: { __channel__: 1 } } }));
  const answer = await next('result', 1);
  if (!answer.ok) throw new Error(`pty_spawn failed: ${answer.error}`);
  await new Promise((resolve) => (socket.once('close', resolve), socket.close()));
  return answer.value.id;
}

// `cat` of the 25 MB file in the shown terminal, from Enter to the marker after it drawn; the
// marker is new each time, since an attach replays the screen of the run before.
let markers = 0;
async function catTime(page, rows) {
  const marker = 4200 + ++markers;
  await page.evaluate(() => window.__plain?.term.focus());
  await page.keyboard.type(`clear; cat flood.txt; echo FIM-$((${marker - 1} + 1))`);
  const started = await page.evaluate(() => performance.now());
  await page.keyboard.press('Enter');
  const ended = await page
    .waitForFunction(
      ([selector, wanted]) => [...(document.querySelector(selector)?.children ?? [])].some((row) => row.textContent.trim() === wanted) && performance.now(),
      [rows, `FIM-${marker}`],
      { polling: 'raf', timeout: 600_000 },
    )
    .then((handle) => handle.jsonValue());
  return flood.length / 1e6 / ((ended - started) / 1000);
}

async function measureReal(browser, server) {
  const desktop = await startDesktop();
  try {
    const terminal = await spawnShell(desktop.url, join(desktop.home, 'api'));
    const bridge = encodeURIComponent(desktop.url);
    const rates = { phone: [], plain: [] };
    for (let run = 0; run < RUNS; run++) {
      let { context, page } = await phonePage(browser);
      await openPhoneTerminal(page, `${server.origin}/mobile.html?bridge=${bridge}`);
      await page.locator('.phone-terminal__host .xterm').tap();
      rates.phone.push(await catTime(page, PHONE_ROWS));
      await context.close();
      ({ context, page } = await phonePage(browser));
      await openPlainTerminal(page, `${server.origin}/plain/plain.html?bridge=${bridge}&id=${terminal}`);
      rates.plain.push(await catTime(page, PLAIN_ROWS));
      await context.close();
    }
    return { phone: median(rates.phone), plain: median(rates.plain) };
  } finally {
    await desktop.close();
  }
}

const out = await mkdtemp(join(tmpdir(), 'quenda-bench-phone-plain-'));
try {
  await build({
    configFile: false,
    root: here,
    base: './',
    publicDir: false,
    logLevel: 'warn',
    resolve: { alias: [{ find: /^(@xterm\/[^/]+)(.*)$/, replacement: `${join(frontend, 'node_modules')}/$1$2` }] },
    build: { outDir: out, emptyOutDir: true, modulePreload: { polyfill: false }, reportCompressedSize: false, rollupOptions: { input: { plain: join(here, 'plain.html') } } },
  });
  const server = await startStaticServer(dist, {}, { '/plain/': out }, { edgeCache: true });
  const fake = await startFakeBridge();
  const browser = await launchChromium({ httpCache: true });
  try {
    const kib = (bytes) => `${(bytes / 1024).toFixed(0)} KiB`;
    const ratioLine = (label, mine, peer, unit, goal, met) =>
      console.log(`${label.padEnd(46)} ${mine.toFixed(1).padStart(8)} ${unit}  plain ${peer.toFixed(1).padStart(8)} ${unit}  ratio ${(mine / peer).toFixed(2)} (goal ${goal})${met ? '' : '  MISSED'}`);
    console.log(`bench/phone (Chromium, 390 × 844 at 3×, processor slowed ${CPU_SLOWDOWN}×; medians of ${RUNS})`);
    if (!realOnly) await measureFake(browser, server, fake, {
      screens(phone, plain) {
        ratioLine('first screen, cold cache', phone.cold, plain.cold, 'ms', 'none', true);
        console.log(`${''.padEnd(46)} bytes ${kib(phone.coldBytes)}, plain ${kib(plain.coldBytes)}`);
        ratioLine('first screen, warm cache', phone.warm, plain.warm, 'ms', '≤ 2', phone.warm <= 2 * plain.warm);
        console.log(`${''.padEnd(46)} bytes ${kib(phone.warmBytes)}, plain ${kib(plain.warmBytes)}`);
        const desktopOnly = phone.paths.filter((path) => DESKTOP_ONLY.test(path));
        console.log(`${'desktop-only modules loaded by the phone'.padEnd(46)} ${desktopOnly.length ? desktopOnly.join(' ') : 'none'}${desktopOnly.length ? '  MISSED' : ''}`);
      },
      rates(rates) {
        ratioLine('25 MB output, stand-in bridge', rates.phone, rates.plain, 'MB/s', '≥ 0.9', rates.phone / rates.plain >= 0.9);
        console.log(`${'longest stall meanwhile'.padEnd(46)} ${rates.phoneStall.toFixed(1).padStart(8)} ms  plain ${rates.plainStall.toFixed(1).padStart(8)} ms  (goal ≤ 100 ms)${rates.phoneStall <= 100 ? '' : '  MISSED'}`);
      },
      echoes(phoneEcho, plainEcho) {
        const met = phoneEcho <= plainEcho + 5;
        console.log(`${`key to painted echo, p99 of ${KEYS}`.padEnd(46)} ${phoneEcho.toFixed(1).padStart(8)} ms  plain ${plainEcho.toFixed(1).padStart(8)} ms  (goal ≤ plain + 5 ms)${met ? '' : '  MISSED'}`);
      },
    });
    if (!existsSync(desktopProgram)) console.log(`${'25 MB cat, real bridge'.padEnd(46)} not measured: ${desktopProgram} is missing`);
    else {
      progress('output through the real bridge');
      const real = await measureReal(browser, server).catch((error) => ({ error }));
      if (real.error) console.log(`${'25 MB cat, real bridge'.padEnd(46)} not measured: ${real.error.message}`);
      else ratioLine('25 MB cat, real pty and bridge', real.phone, real.plain, 'MB/s', '≥ 0.8', real.phone / real.plain >= 0.8);
    }
  } finally {
    await browser.close();
    await fake.close();
    await server.close();
  }
} finally {
  await rm(out, { recursive: true, force: true });
}
