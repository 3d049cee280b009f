// What the page knows of the computer it runs on: first a guess made at load, then the native
// side's answer to app_platform laid over it.

import { t } from '../locale';
import { isRecord } from '../values';
import { isNativeWindow } from './host';
import { invoke } from './page';

export type PlatformOs = 'linux' | 'macos' | 'windows' | 'unknown';
export type ShellFlavor = 'posix' | 'powershell' | 'cmd';

export interface PlatformInfo {
  os: PlatformOs;
  isMac: boolean;
  home: string; // forward slashes
  fileManager: string; // for texts that name it
  defaultShellFlavor: ShellFlavor;
  sep: '/';
}

// The demo modes show a home folder; the user name in it is made up.
const PLACEHOLDER_USER = 'quenda';
const KNOWN_OS = new Set<string>(['macos', 'windows', 'linux']);

export interface GuessSources {
  native: boolean;
  search: string; // the page address's query, for the `platform` switch
  userAgent: string;
}

export function guessOs({ native, search, userAgent }: GuessSources): PlatformOs {
  if (!native) {
    const asked = new URLSearchParams(search).get('platform');
    if (asked !== null && KNOWN_OS.has(asked)) return asked as PlatformOs;
  }
  const agent = userAgent.toLowerCase();
  if (agent.includes('win')) return 'windows';
  if (agent.includes('mac')) return 'macos';
  if (agent.includes('linux')) return 'linux';
  return 'unknown';
}

function fileManagerOf(os: PlatformOs): string {
  switch (os) {
    case 'macos':
      return 'Finder';
    case 'windows':
      return 'Explorer';
    case 'linux':
      return t('shared.fileManager.linux');
    default:
      return t('shared.fileManager.generic');
  }
}

const HOME_PREFIX: Partial<Record<PlatformOs, string>> = { macos: '/Users/', linux: '/home/', windows: 'C:/Users/' };

export function guessPlatform(sources: GuessSources): PlatformInfo {
  const os = guessOs(sources);
  const prefix = HOME_PREFIX[os];
  return {
    os,
    isMac: os === 'macos',
    home: prefix ? `${prefix}${PLACEHOLDER_USER}` : '',
    fileManager: fileManagerOf(os),
    defaultShellFlavor: os === 'windows' ? 'powershell' : 'posix',
    sep: '/',
  };
}

function pageGuess(): PlatformInfo {
  return guessPlatform({
    native: isNativeWindow(),
    search: typeof location === 'undefined' ? '' : location.search,
    userAgent: typeof navigator === 'undefined' ? '' : navigator.userAgent,
  });
}

let current: PlatformInfo = pageGuess();
let loading: Promise<PlatformInfo> | null = null;

export function platform(): PlatformInfo {
  return current;
}

function apply(info: PlatformInfo): PlatformInfo {
  current = info;
  if (typeof document !== 'undefined') {
    document.documentElement.dataset.platform = info.os;
    document.documentElement.dataset.shell = 'desktop';
  }
  return info;
}

async function askNative(): Promise<PlatformInfo> {
  if (!isNativeWindow()) return apply(pageGuess());
  try {
    const answer = await invoke('app_platform');
    const guess = pageGuess();
    if (!isRecord(answer)) {
      console.error('[platform]', 'app_platform answered no record:', answer);
      return apply(guess);
    }
    return apply({ ...guess, ...answer } as PlatformInfo);
  } catch (error) {
    console.error('[platform]', error);
    return apply(pageGuess());
  }
}

// Asks the native side once per page; every later call shares that answer.
export function loadPlatform(): Promise<PlatformInfo> {
  return (loading ??= askNative());
}

export function isPhoneFormFactor(): boolean {
  return typeof document !== 'undefined' && document.documentElement.dataset.formFactor === 'phone';
}
