import { describe, expect, it, vi } from 'vitest';
import { guessOs } from '../../shared/native/platform';

const LINUX_AGENT = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0 Safari/537.36';
const MAC_AGENT = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const WINDOWS_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';

describe('the platform guess', () => {
  it.each([
    ['a Linux agent', false, '', LINUX_AGENT, 'linux'],
    ['a macOS agent', false, '', MAC_AGENT, 'macos'],
    ['a Windows agent', false, '', WINDOWS_AGENT, 'windows'],
    ['an unknown agent', false, '', 'Bot/1.0', 'unknown'],
    ['the platform switch in a browser', false, '?platform=macos', LINUX_AGENT, 'macos'],
    ['an unknown platform switch', false, '?platform=beos', LINUX_AGENT, 'linux'],
    ['the platform switch in the desktop window', true, '?platform=windows', LINUX_AGENT, 'linux'],
  ])('platform_guess_is_wrong_for %s', (_name, native, search, userAgent, expected) => {
    expect(guessOs({ native, search, userAgent })).toBe(expected);
  });
});

describe('the platform record from the native side', () => {
  it('platform_is_asked_for_more_than_once_or_replaces_the_guess', async () => {
    const calls: string[] = [];
    const answer = { os: 'linux', home: '/home/tester', defaultShellFlavor: 'posix' };
    const host = { invoke: async (command: string) => (calls.push(command), answer) };
    Object.assign(globalThis, { window: { __QUENDA_HOST__: host } });
    try {
      vi.resetModules();
      const { loadPlatform, platform } = await import('../../shared/native/platform');
      const [first, second] = await Promise.all([loadPlatform(), loadPlatform()]);
      expect(await loadPlatform()).toBe(first);
      expect(second).toBe(first);
      expect(calls).toEqual(['app_platform']);
      // Fields the answer leaves out keep the guess.
      expect(platform()).toMatchObject({ ...answer, sep: '/', isMac: false });
      expect(typeof platform().fileManager).toBe('string');
    } finally {
      delete (globalThis as { window?: unknown }).window;
      vi.resetModules();
    }
  });
});
