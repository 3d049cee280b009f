import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startBoot, type BootHooks, type RestoringRuntime } from '../../desktop/boot';

// Drives the boot on fake timers and writes down what happened at which time.
function run(options: { loadRuntime?: BootHooks['loadRuntime']; splashOnly?: boolean; growAnswer?: 'never' | 'ok' | 'fail' }) {
  const log: string[] = [];
  const at = (what: string) => log.push(`${Date.now()} ${what}`);
  const stop = startBoot({
    invoke(command) {
      at(command);
      if (command === 'window_grow' && options.growAnswer === 'never') return new Promise(() => {});
      if (command === 'window_grow' && options.growAnswer === 'fail') return Promise.reject(new Error('no window'));
      return Promise.resolve(null);
    },
    loadRuntime: options.loadRuntime,
    splashOnly: options.splashOnly ?? false,
    onPhase: (phase) => at(`phase ${phase}`),
    onStatus: (status) => at(`status ${status}`),
    onSplashGone: () => at('splash gone'),
  });
  return { log, stop };
}

const later = <T>(ms: number, value: T, fail = false) =>
  new Promise<T>((resolve, reject) => setTimeout(() => (fail ? reject(new Error('failed')) : resolve(value)), ms));

const runtime = (hydrateMs: number, fail = false): RestoringRuntime => ({ hydrate: () => later(hydrateMs, null, fail) });

beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the boot behind the splash', () => {
  it('boot_without_saved_sessions_grows_before_the_window_is_shown', async () => {
    const { log } = run({ growAnswer: 'ok' });
    await vi.runAllTimersAsync();
    expect(log).toEqual([
      '0 phase splash',
      '0 status loading',
      '0 status ready',
      '40 splash_ready',
      '40 phase grow',
      '40 window_grow',
      '40 phase ready',
      '460 splash gone',
    ]);
  });

  it('slow_restore_holds_the_splash_past_its_limit', async () => {
    const { log } = run({ loadRuntime: () => later(100, runtime(5000)), growAnswer: 'ok' });
    await vi.runAllTimersAsync();
    expect(log).toEqual([
      '0 phase splash',
      '0 status loading',
      '40 splash_ready',
      '1500 status ready',
      '1500 phase grow',
      '1500 window_grow',
      '1500 phase ready',
      '1920 splash gone',
    ]);
  });

  it('slow_module_load_is_cut_short_by_the_limit', async () => {
    // Loading itself has no limit; once loaded after the limit, the boot goes on at once.
    const { log } = run({ loadRuntime: () => later(2500, runtime(5000)), growAnswer: 'ok' });
    await vi.runAllTimersAsync();
    expect(log.filter((line) => line.includes('status'))).toEqual(['0 status loading', '2500 status ready']);
  });

  it.each([
    ['the module fails to load', () => later<RestoringRuntime>(10, runtime(0), true), '10 status error'],
    ['restore fails before the limit', () => later(10, runtime(200, true)), '210 status error'],
    ['restore fails after the limit', () => later(10, runtime(3000, true)), '1500 status ready'],
    ['restore ends in time', () => later(10, runtime(200)), '210 status ready'],
  ])('restore_outcome_is_misreported when %s', async (_name, loadRuntime, expected) => {
    const { log } = run({ loadRuntime, growAnswer: 'ok' });
    await vi.runAllTimersAsync();
    expect(log.filter((line) => line.includes('status') && !line.includes('loading'))).toEqual([expected]);
    expect(log.at(-1)).toMatch(/splash gone$/);
  });

  it.each([
    ['never answers', 'never', ['40 window_grow', '1640 phase ready', '2060 splash gone']],
    ['fails', 'fail', ['40 window_grow', '40 phase ready', '460 splash gone']],
  ] as const)('silent_native_side_leaves_the_splash_up when window_grow %s', async (_name, growAnswer, expected) => {
    const { log } = run({ growAnswer });
    await vi.runAllTimersAsync();
    expect(log.slice(-3)).toEqual(expected);
  });

  it('splash_switch_still_runs_the_rest_of_the_boot', async () => {
    const loadRuntime = vi.fn(() => later(10, runtime(10)));
    const { log } = run({ loadRuntime, splashOnly: true });
    await vi.runAllTimersAsync();
    expect(log).toEqual(['0 phase splash', '0 status loading', '40 splash_ready']);
    expect(loadRuntime).not.toHaveBeenCalled();
  });

  it('stopped_boot_acts_on_late_answers', async () => {
    const { log, stop } = run({ loadRuntime: () => later(10, runtime(100)), growAnswer: 'ok' });
    await vi.advanceTimersByTimeAsync(20);
    stop();
    await vi.runAllTimersAsync();
    expect(log).toEqual(['0 phase splash', '0 status loading']);
  });
});
