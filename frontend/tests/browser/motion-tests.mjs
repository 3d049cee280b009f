// Motion that would run for ever: every endless animation of the built style sheets is tied to a
// state that starts and stops it, none runs on a resting screen, and none runs while the window is
// away (hidden, minimised or without the keyboard).
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { bootPage } from './boot.mjs';
import { emitNativeEvent, installNativeSide } from './native-side.mjs';

// Each endless animation by the selector of its rule, with the state that runs it: when that state
// ends, the element or its state class goes and the animation with it.
const ENDLESS = {
  '.mac-skeleton__line': 'a pane loading (StateView "loading"), until its load ends',
  '.mac-splash__bar span': 'the boot splash, unmounted 420 ms after the boot',
  '.terminais-work__dot.is-working': 'the shown session working: its shell opening, or fresh output or CPU',
  '.terminais-activity i': 'a listed session working, as above',
  '.notch-cell.is-refreshing .notch-ring__svg': 'a usage ring refreshing, until 380 ms after its command settled',
  '.notch-live.is-busy span': "an agent's turn running, as the usage feed tells",
  '.terminais-browser__progress.is-loading::after': "a session browser's page loading, until its main frame stops loading",
  '.terminais-browser__spinner': 'a session browser starting, until it is ready, failed or stopped',
  '.terminais-docgraph__progress.is-running::after': "a document graph's scan running, until its answer or its stop",
};

// How long a screen may still move after it showed before it counts as at rest.
const REST_WITHIN_MS = 10_000;

// The selectors of the rules that loop for ever, in every style sheet of the built page.
async function endlessSelectors(page, dist) {
  const assets = join(dist, 'assets');
  const sheets = await Promise.all(
    (await readdir(assets)).filter((name) => name.endsWith('.css')).map((name) => readFile(join(assets, name), 'utf8')),
  );
  assert.ok(sheets.length > 0, 'the built page has no style sheet');
  return page.evaluate((texts) => {
    const found = new Set();
    const walk = (rules) => {
      for (const rule of rules) {
        // A shorthand holding a var() leaves its longhands empty until computed.
        const loops = rule instanceof CSSStyleRule ? `${rule.style.animationIterationCount} ${rule.style.animation}` : '';
        if (/\binfinite\b/.test(loops)) {
          for (const selector of rule.selectorText.split(',')) found.add(selector.trim().replace(/\s+/g, ' '));
        }
        if (rule.cssRules) walk(rule.cssRules);
      }
    };
    for (const text of texts) {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(text);
      walk(sheet.cssRules);
    }
    return [...found].sort();
  }, sheets);
}

// Puts into the page one element for each selector (descendant steps of tags and classes) and
// answers how many endless animations run on them.
function mountSelectors(page, selectors) {
  return page.evaluate((selectors) => {
    const box = document.createElement('div');
    box.id = 'motion-probe';
    for (const selector of selectors) {
      let parent = box;
      for (const step of selector.replace(/::?(before|after)$/, '').split(' ')) {
        const [tag, ...classes] = step.split('.');
        const element = document.createElement(tag || 'div');
        element.className = classes.join(' ');
        parent.appendChild(element);
        parent = element;
      }
    }
    document.body.appendChild(box);
    return true;
  }, selectors);
}

const runningEndless = (page) =>
  page.evaluate(() =>
    document
      .getAnimations()
      .filter((animation) => animation.playState === 'running' && animation.effect?.getComputedTiming().iterations === Infinity)
      .map((animation) => `${animation.animationName ?? '?'} on ${animation.effect?.target?.className ?? '?'}`),
  );

export const motionTests = [
  [
    'an_endless_animation_runs_without_a_state_to_stop_it_or_while_the_window_is_away',
    async (page, env) => {
      await bootPage(page, `${env.origin}/index.html`);
      const selectors = await endlessSelectors(page, env.dist);
      assert.deepEqual(selectors, Object.keys(ENDLESS).sort(), 'an endless animation is not in the table of running states, or one in it is gone');

      await mountSelectors(page, selectors);
      await page.waitForFunction((count) => document.getAnimations().filter((a) => a.playState === 'running').length >= count, selectors.length);
      assert.equal((await runningEndless(page)).length >= selectors.length, true, 'the table\'s selectors did not start their animations');

      await page.evaluate(() => (document.documentElement.dataset.window = 'away'));
      assert.deepEqual(await runningEndless(page), [], 'an endless animation goes on while the window is away');
      await page.evaluate(() => delete document.documentElement.dataset.window);
      assert.equal((await runningEndless(page)).length >= selectors.length, true, 'the animations did not go on once the window was back');
    },
  ],
  [
    'a_resting_window_runs_an_endless_animation_or_ignores_the_window_losing_the_keyboard',
    async (page, env) => {
      await installNativeSide(page, env);
      await bootPage(page, `${env.origin}/index.html`);
      assert.deepEqual(await runningEndless(page), [], 'the resting Terminals view runs an endless animation');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.window), undefined);

      await emitNativeEvent(page, 'host://focus', { focused: false });
      await page.waitForFunction(() => document.documentElement.dataset.window === 'away');
      await emitNativeEvent(page, 'host://focus', { focused: true });
      await page.waitForFunction(() => document.documentElement.dataset.window === undefined);

      // The empty state's glyph breathes a few times, not for ever: the pane is at rest within the
      // 10 s a screen is given to settle.
      await page.evaluate(() => (location.hash = '#dispositivos'));
      await page.waitForSelector('.mac-state__glyph');
      const halo = await page.evaluate(() =>
        document
          .getAnimations()
          .filter((animation) => animation.animationName === 'mac-halo')
          .map((animation) => animation.effect.getComputedTiming().endTime),
      );
      assert.ok(halo.length > 0 && halo.every((end) => end <= REST_WITHIN_MS), `the empty state's halo ends after ${halo} ms`);
    },
  ],
];
