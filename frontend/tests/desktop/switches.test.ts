import { describe, expect, it } from 'vitest';
import { startPageSwitches, type SwitchLoaders } from '../../desktop/switches';

function report() {
  const lines: string[] = [];
  return {
    lines,
    sink: {
      error: (tag: string, error: unknown) => lines.push(`${tag} ${error instanceof Error ? error.message : String(error)}`),
      setTitle: (title: string) => lines.push(`title ${title}`),
    },
  };
}

describe('the address switches of the desktop page', () => {
  it.each([
    { name: 'no switch loads nothing', search: '', expected: [] },
    { name: 'an empty self-test switch loads nothing', search: '?quenda_selftest=', expected: [] },
    { name: 'the self-test runner loads for any value', search: '?quenda_selftest=x', expected: ['load runner'] },
    { name: 'a network check other than 1 loads nothing', search: '?network-check=true', expected: [] },
    { name: 'the network check runs', search: '?network-check=1', expected: ['load check', 'run check'] },
    { name: 'both load', search: '?quenda_selftest=1&network-check=1', expected: ['load runner', 'load check', 'run check'] },
  ])('switch_starts_the_wrong_driver: $name', async ({ search, expected }) => {
    const loads: string[] = [];
    const loaders: SwitchLoaders = {
      selftestRunner: async () => loads.push('load runner'),
      networkCheck: async () => {
        loads.push('load check');
        return { runNetworkCheck: async () => loads.push('run check') };
      },
    };
    const { lines, sink } = report();
    await startPageSwitches(search, loaders, sink);
    expect(loads).toEqual(expected);
    expect(lines).toEqual([]);
  });

  it.each([
    {
      name: 'runner missing from the build',
      search: '?quenda_selftest=1',
      loaders: {},
      expected: ['[autoteste] the self-test runner is not part of this build'],
    },
    {
      name: 'runner failing to load',
      search: '?quenda_selftest=1',
      loaders: { selftestRunner: () => Promise.reject(new Error('chunk refused')) },
      expected: ['[autoteste] chunk refused'],
    },
    {
      name: 'check missing from the build',
      search: '?network-check=1',
      loaders: {},
      expected: ['title FAIL: the network check is not part of this build', '[network-check] the network check is not part of this build'],
    },
    {
      name: 'check failing while it runs',
      search: '?network-check=1',
      loaders: { networkCheck: async () => ({ runNetworkCheck: () => Promise.reject(new Error('Timeout: pairing QR')) }) },
      expected: ['title FAIL: Timeout: pairing QR', '[network-check] Timeout: pairing QR'],
    },
  ])('driver_failure_is_silent_or_breaks_the_page: $name', async ({ search, loaders, expected }) => {
    const { lines, sink } = report();
    await expect(startPageSwitches(search, loaders as SwitchLoaders, sink)).resolves.toBeUndefined();
    expect(lines).toEqual(expected);
  });
});
