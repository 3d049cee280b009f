// Debian's Chromium driven by playwright-core.
import { chromium } from 'playwright-core';

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Every test gets a context of its own: storage, permissions and an installed page clock never
// leak from one test into the next. Everything a context asks for outside loopback is refused, so
// a test that goes wrong never reaches out of this machine: by a route in each context, or, with
// `httpCache` (a routed context loads nothing from its cache), by the browser's host resolver.
export async function launchChromium({ httpCache = false } = {}) {
  const args = httpCache ? [...ARGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'] : ARGS;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  return {
    // `options` lays a device over the desktop window's defaults (a phone, say).
    newContext: async (options = {}) => {
      const context = await browser.newContext({
        viewport: { width: 1000, height: 700 },
        // The interface's own default language, so texts read as the desktop's users see them.
        locale: 'pt-BR',
        ...options,
      });
      if (httpCache) return context;
      await context.route(
        (url) => ['http:', 'https:', 'ws:', 'wss:'].includes(url.protocol) && url.hostname !== '127.0.0.1',
        (route) => route.abort(),
      );
      return context;
    },
    close: () => browser.close(),
  };
}
