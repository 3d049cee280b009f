// Shared UI pieces on their own fixture pages, on the page's fake clock.
import assert from 'node:assert/strict';

const toastCount = (page) => page.locator('.mac-toast').count();

// The fake clock runs on its own until paused; paused, only the test moves it.
async function openOnPausedClock(page, url) {
  await page.clock.install({ time: 0 });
  await page.goto(url);
  await page.clock.pauseAt(60_000);
}

export const uiTests = [
  [
    'toast_closes_early_late_or_while_hovered',
    async (page, env) => {
      await openOnPausedClock(page, env.fixture('toast'));
      await page.mouse.move(5, 400);

      await page.click('#show-success');
      await page.clock.runFor(3400);
      assert.equal(await toastCount(page), 1, 'the toast closed before 3.5 s');
      await page.clock.runFor(200);
      assert.equal(await toastCount(page), 0, 'the toast stayed past 3.5 s');

      await page.click('#show-danger');
      await page.hover('.mac-toast');
      await page.clock.runFor(10_000);
      assert.equal(await toastCount(page), 1, 'the toast closed under the pointer');
      await page.mouse.move(5, 400);
      await page.clock.runFor(1650);
      assert.equal(await toastCount(page), 1, 'the toast closed sooner than 1.75 s after the pointer left');
      await page.clock.runFor(200);
      assert.equal(await toastCount(page), 0, 'the toast stayed after the pointer left');
    },
  ],
  [
    'toast_is_replaced_badly_or_keeps_an_unknown_type',
    async (page, env) => {
      await openOnPausedClock(page, env.fixture('toast'));
      await page.click('#show-error');
      const toast = page.locator('.mac-toast');
      assert.match(await toast.getAttribute('class'), /mac-toast--info/);
      await page.clock.runFor(3000);
      // A second toast replaces the first and runs its full time again.
      await page.click('#show-success');
      assert.equal(await toastCount(page), 1);
      assert.equal(await toast.textContent(), 'toast success');
      await page.clock.runFor(3400);
      assert.equal(await toastCount(page), 1);
      const box = await toast.boundingBox();
      const viewport = page.viewportSize();
      assert.ok(box.y > viewport.height / 2 && box.x > viewport.width / 2, 'on Linux the toast is not bottom right');
      await env.screenshot(page, 'toast-linux');
      await page.keyboard.press('Escape');
      assert.equal(await toastCount(page), 0, 'Escape did not close the toast');
    },
  ],
];
