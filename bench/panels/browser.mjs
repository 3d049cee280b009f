// bench/panels' development browser figures: a page animating every frame in a session's browser
// (Debian's headless shell, whose endpoint the stand-in native side hands the page), the pictures
// the browser tab draws per second on its canvas against the frames the same browser's screencast
// sends a bare DevTools client at the same size, and the longest stall of the app page's thread
// while it streams, beside the longest stall of an idle page in the same browser while the bare
// client streams (what the loaded machine alone costs a page's thread). The frames the tab's
// DevTools socket receives are counted too, from outside the page, so a shortfall shows whether
// the browser sent fewer frames or the tab drew fewer of those it got. Medians of 3 windows of 5 s.
import { join } from 'node:path';

const WINDOW_MS = 5_000;
const RUNS = 3;
const SESSION = 's_browser';
const FOLDER = '/home/tester/site';
// No "%" in it: a data: address would read it as an escape.
const ANIMATED = `data:text/html,${encodeURIComponent(
  '<title>anima</title><body style="margin:0"><canvas id="c" width="1600" height="1000" style="width:100vw;height:100vh"></canvas><script>let n=0;const x=c.getContext("2d");(function f(){n++;x.fillStyle="rgb("+(n&255)+",90,"+(255-(n&255))+")";x.fillRect(0,0,1600,1000);x.fillStyle="#fff";x.font="80px sans-serif";x.fillText(String(n),40,120);requestAnimationFrame(f)})()</script>',
)}`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The longest time the page's thread went without running a 10 ms probe timer over one window,
// and the pictures drawn on the browser canvas meanwhile (none on a page without the tab).
const probe = (page) =>
  page.evaluate(async (windowMs) => {
    const PROBE_MS = 10;
    let last = performance.now();
    let longest = 0;
    const started = window.__browserDraws ?? 0;
    const until = last + windowMs;
    while (performance.now() < until) {
      await new Promise((resolve) => setTimeout(resolve, PROBE_MS));
      const now = performance.now();
      longest = Math.max(longest, now - last - PROBE_MS);
      last = now;
    }
    return { drawn: (window.__browserDraws ?? 0) - started, stall: longest };
  }, WINDOW_MS);

async function measureOurs(page, env, shell, { installNativeSide, LINUX_PLATFORM }) {
  let received = 0;
  page.on('websocket', (socket) =>
    socket.on('framereceived', ({ payload }) => {
      if (typeof payload === 'string' && payload.includes('"Page.screencastFrame"')) received++;
    }),
  );
  await installNativeSide(page, env, {
    app_platform: { value: LINUX_PLATFORM },
    pty_list: { value: [] },
    browser_list: { value: [] },
    browser_start: { value: { sessionId: SESSION, wsUrl: shell.wsUrl, port: shell.port, pid: shell.pid, portOwner: 'self', portOwnerSession: null } },
  });
  await page.goto(`${env.origin}/no-page`);
  await page.evaluate(
    ([id, cwd]) =>
      localStorage.setItem('quenda_terminals', JSON.stringify({ version: 2, selectedId: id, recent: [], sessions: [{ id, cwd, name: 'site', customName: false, pinned: false, createdAt: 1 }] })),
    [SESSION, FOLDER],
  );
  await page.setViewportSize({ width: 1380, height: 880 });
  await page.goto(`${env.origin}/index.html?onboarding=skip`);
  await page.waitForSelector('.mac-window.is-booted', { timeout: 120_000 });
  await page.evaluate(() => {
    window.__browserDraws = 0;
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...args) {
      if (this.canvas.classList.contains('terminais-browser__canvas')) window.__browserDraws++;
      return draw.apply(this, args);
    };
  });
  await page.locator('.terminais-work__browser').click();
  await page.locator('.terminais-browser__overlay').waitFor({ state: 'detached', timeout: 120_000 });
  // The same page with the tab open on a blank page, which sends no frames: its own stalls.
  const quiet = [];
  for (let run = 0; run < RUNS; run++) quiet.push((await probe(page)).stall);
  const address = page.locator('.terminais-browser__url input');
  await address.fill(ANIMATED);
  await address.press('Enter');
  await page.waitForFunction(() => document.querySelector('.terminais-browser__canvas')?.getAttribute('aria-label')?.includes('anima'), null, { timeout: 120_000 });
  const size = await page.evaluate(() => {
    const canvas = document.querySelector('.terminais-browser__canvas');
    return { width: canvas.clientWidth, height: canvas.clientHeight, ratio: devicePixelRatio };
  });
  const rates = [];
  const receivedRates = [];
  const stalls = [];
  for (let run = 0; run < RUNS; run++) {
    const before = received;
    const { drawn, stall } = await probe(page);
    rates.push((drawn * 1000) / WINDOW_MS);
    receivedRates.push(((received - before) * 1000) / WINDOW_MS);
    stalls.push(stall);
  }
  return { rate: median(rates), received: median(receivedRates), stall: median(stalls), quietStall: median(quiet), size };
}

// A bare DevTools client on the same page at the same size, acknowledging every frame at once,
// while an idle page of the app's browser probes its own thread.
async function measureBare(shell, size, idle) {
  const client = await shell.connect();
  try {
    const sessionId = await client.attach((url) => url.startsWith('data:'));
    let frames = 0;
    client.on((message) => {
      if (message.method !== 'Page.screencastFrame' || message.sessionId !== sessionId) return;
      frames++;
      client.call('Page.screencastFrameAck', { sessionId: message.params.sessionId }, sessionId).catch(() => {});
    });
    await client.call('Emulation.setDeviceMetricsOverride', { width: size.width, height: size.height, deviceScaleFactor: size.ratio, mobile: false }, sessionId);
    await client.call(
      'Page.startScreencast',
      { format: 'jpeg', quality: 85, everyNthFrame: 1, maxWidth: Math.round(size.width * size.ratio), maxHeight: Math.round(size.height * size.ratio) },
      sessionId,
    );
    const rates = [];
    const stalls = [];
    for (let run = 0; run < RUNS; run++) {
      const started = frames;
      const { stall } = await probe(idle);
      rates.push(((frames - started) * 1000) / WINDOW_MS);
      stalls.push(stall);
    }
    await client.call('Page.stopScreencast', {}, sessionId);
    return { rate: median(rates), idleStall: median(stalls) };
  } finally {
    client.close();
  }
}

export async function measureBrowserPanel(browser, env, browserTests) {
  const { startHeadlessShell } = await import(join(browserTests, 'headless-shell.mjs'));
  const nativeSide = await import(join(browserTests, 'native-side.mjs'));
  const shell = await startHeadlessShell({ allowOrigin: env.origin });
  try {
    const context = await browser.newContext();
    const ours = await measureOurs(await context.newPage(), env, shell, nativeSide);
    // The app page lets go of the browser before the bare client takes the same page.
    await context.close();
    const idleContext = await browser.newContext();
    const idle = await idleContext.newPage();
    await idle.setContent('<title>idle</title><p>idle</p>');
    const bare = await measureBare(shell, ours.size, idle);
    await idleContext.close();
    return { ...ours, bare: bare.rate, idleStall: bare.idleStall };
  } finally {
    await shell.close();
  }
}
