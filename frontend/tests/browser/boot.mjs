// Loading the built desktop page until it has booted: the window marked booted and the splash gone.

// The whole boot is bounded by its timers: 1.5 s for the platform, 1.5 s for the restore, 1.6 s
// for the window, 0.42 s of fade. Past that, with slack for a busy machine, the splash is stuck.
export const BOOT_BOUND_MS = 30_000;

export async function bootPage(page, url) {
  await page.goto(url);
  await page.waitForSelector('.mac-window.is-booted', { timeout: BOOT_BOUND_MS });
  await page.waitForSelector('.mac-splash', { state: 'detached', timeout: BOOT_BOUND_MS });
}
