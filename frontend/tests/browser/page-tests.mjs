// The built desktop and phone pages as a browser shows them.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { NONCE_PLACEHOLDER } from './static-server.mjs';

const SPLASH_BACKGROUND = 'rgb(55, 17, 47)';
const SPLASH_TEXT = 'rgb(244, 233, 241)';
const ASSET_URL = /^\.\/assets\/[A-Za-z0-9._]+-[A-Za-z0-9_-]{8}\.(js|css)$/;

// Console errors and uncaught page errors, which the policy's refusals show up as too.
function collectErrors(page) {
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => errors.push(`page: ${error.message}`));
  page.on('requestfailed', (request) => errors.push(`request: ${request.url()} ${request.failure()?.errorText}`));
  page.on('response', (response) => {
    if (response.status() >= 400) errors.push(`response: ${response.status()} ${response.url()}`);
  });
  return errors;
}

// Blocks the page's own scripts and answers whether any was asked for.
async function blockScripts(page) {
  const blocked = [];
  await page.route('**/assets/*.js', (route) => {
    blocked.push(route.request().url());
    return route.abort();
  });
  return blocked;
}

async function splashState(page) {
  return page.evaluate(() => {
    const boot = document.getElementById('boot');
    if (!boot) return null;
    const style = getComputedStyle(boot);
    const rect = boot.getBoundingClientRect();
    return {
      text: boot.textContent,
      display: style.display,
      background: style.backgroundColor,
      color: style.color,
      rect: [rect.left, rect.top, rect.width, rect.height],
      viewport: [0, 0, window.innerWidth, window.innerHeight],
      rootChildren: document.getElementById('root')?.childNodes.length ?? -1,
    };
  });
}

async function assertSplashCovers(page) {
  const state = await splashState(page);
  assert.ok(state, 'index.html has no #boot');
  assert.equal(state.text, 'Quenda');
  assert.notEqual(state.display, 'none');
  assert.equal(state.background, SPLASH_BACKGROUND);
  assert.equal(state.color, SPLASH_TEXT);
  assert.deepEqual(state.rect, state.viewport);
  assert.equal(state.rootChildren, 0, 'something was mounted into #root');
}

async function builtAssetReferences(html, dist) {
  const references = [...html.matchAll(/<(script|link)\b([^>]*)>/g)].map(([tag, name, attributes]) => ({
    tag,
    name,
    url: /\b(?:src|href)="([^"]*)"/.exec(attributes)?.[1] ?? null,
    rel: /\brel="([^"]*)"/.exec(attributes)?.[1] ?? null,
    crossorigin: /\scrossorigin\b/.test(attributes),
  }));
  for (const ref of references) {
    assert.ok(ref.url, `${ref.tag} has no address`);
    assert.match(ref.url, ASSET_URL, `${ref.tag} is not a relative asset with an 8-character hash`);
    assert.ok(ref.crossorigin, `${ref.tag} lacks crossorigin`);
    assert.ok(existsSync(join(dist, ref.url)), `${ref.url} was not built`);
  }
  return references;
}

export const pageTests = [
  [
    'desktop_splash_missing_or_not_covering_the_window',
    async (page, { origin }) => {
      // The entry script is held back until the static splash has been looked at.
      let release;
      const held = new Promise((resolve) => {
        release = resolve;
      });
      await page.route(/\/assets\/main-[^/]+\.js$/, async (route) => {
        await held;
        await route.continue();
      });
      // Module scripts hold back DOMContentLoaded, so wait for the parsed body instead.
      await page.goto(`${origin}/index.html`, { waitUntil: 'commit' });
      await page.waitForSelector('#boot', { state: 'attached' });
      await assertSplashCovers(page);
      release();
      // The page's own splash takes over in the same colour.
      const handover = await page.waitForFunction(() => {
        const splash = document.querySelector('.mac-splash');
        if (!splash) return null;
        const rect = splash.getBoundingClientRect();
        return {
          boot: getComputedStyle(document.getElementById('boot')).display,
          background: getComputedStyle(splash).backgroundColor,
          rect: [rect.left, rect.top, rect.width, rect.height],
          viewport: [0, 0, innerWidth, innerHeight],
        };
      });
      const state = await handover.jsonValue();
      assert.equal(state.boot, 'none');
      assert.equal(state.background, SPLASH_BACKGROUND);
      assert.deepEqual(state.rect, state.viewport);
    },
  ],
  [
    'desktop_splash_depends_on_the_page_scripts',
    async (page, { origin }) => {
      const blocked = await blockScripts(page);
      await page.goto(`${origin}/index.html`);
      assert.ok(blocked.some((url) => /\/assets\/main-[^/]+\.js$/.test(url)), 'the entry script was never requested');
      await assertSplashCovers(page);
    },
  ],
  [
    'desktop_splash_stays_over_a_mounted_root',
    async (page, { origin }) => {
      await blockScripts(page);
      await page.goto(`${origin}/index.html`);
      await page.evaluate(() => document.getElementById('root').append(document.createElement('div')));
      assert.equal((await splashState(page)).display, 'none');
    },
  ],
  [
    'built_pages_lose_their_markup_or_carry_inline_scripts',
    async (page, { origin, dist }) => {
      const index = await readFile(join(dist, 'index.html'), 'utf8');
      const mobile = await readFile(join(dist, 'mobile.html'), 'utf8');
      for (const [name, html] of [['index.html', index], ['mobile.html', mobile]]) {
        const inline = [...html.matchAll(/<script\b[^>]*>/g)].filter(([tag]) => !/\ssrc=/.test(tag));
        assert.deepEqual(inline, [], `${name} holds an inline script`);
      }
      assert.equal(index.split(`nonce="${NONCE_PLACEHOLDER}"`).length - 1, 1, 'index.html lost its style nonce placeholder');
      assert.equal((index.match(/<style\b/g) ?? []).length, 1, 'index.html must hold exactly one style element');

      // Entry module first, then module preloads, then stylesheets.
      const rank = { script: 0, modulepreload: 1, stylesheet: 2 };
      for (const html of [index, mobile]) {
        const order = (await builtAssetReferences(html, dist)).map((r) => rank[r.name === 'script' ? 'script' : r.rel]);
        assert.equal(order[0], 0, 'the entry module must come first');
        assert.deepEqual(order, [...order].sort(), 'preloads must precede stylesheets');
      }

      await page.goto(`${origin}/index.html`);
      assert.deepEqual(
        await page.evaluate(() => ({
          lang: document.documentElement.lang,
          shell: document.documentElement.dataset.shell,
          inlineScripts: document.querySelectorAll('script:not([src])').length,
          body: [...document.body.children].map((e) => [e.id, e.getAttribute('aria-hidden'), e.getAttribute('data-quenda-drag-region')]),
          viewport: document.querySelector('meta[name=viewport]')?.content,
          colorScheme: document.querySelector('meta[name=color-scheme]')?.content,
          title: document.title,
        })),
        {
          lang: 'pt-BR',
          shell: 'desktop',
          inlineScripts: 0,
          body: [['root', null, null], ['boot', 'true', 'deep']],
          viewport: 'width=device-width, initial-scale=1',
          colorScheme: 'light dark',
          title: 'Quenda',
        },
      );

      await page.goto(`${origin}/mobile.html`);
      assert.deepEqual(
        await page.evaluate(() => ({
          lang: document.documentElement.lang,
          formFactor: document.documentElement.dataset.formFactor,
          platform: document.documentElement.dataset.platform,
          base: document.querySelector('base')?.getAttribute('href'),
          viewport: document.querySelector('meta[name=viewport]')?.content,
          webApp: document.querySelector('meta[name=apple-mobile-web-app-capable]')?.content,
          inlineScripts: document.querySelectorAll('script:not([src])').length,
          body: [...document.body.children].map((e) => e.id),
          title: document.title,
        })),
        {
          lang: 'pt-BR',
          formFactor: 'phone',
          platform: 'macos',
          base: '/',
          viewport: 'width=device-width, initial-scale=1, viewport-fit=cover',
          webApp: 'yes',
          inlineScripts: 0,
          body: ['root'],
          title: 'Quenda',
        },
      );
    },
  ],
  [
    'pages_log_errors_while_loading',
    async (page, { origin }) => {
      const errors = collectErrors(page);
      for (const path of ['/index.html', '/mobile.html']) {
        // Module scripts have run by the load event, but the views they load lazily may still be
        // on their way; leaving before they came would abort them, so the network must be quiet.
        await page.goto(`${origin}${path}`, { waitUntil: 'networkidle' });
      }
      assert.deepEqual(errors, []);
    },
  ],
];
