// The stored preferences record as the page handles it: the defaults of a plain browser, the two
// normalisations (one that keeps what the user is typing, one for saving and for telling whether
// anything changed), and the texts that differ by platform and by shell flavour.

import type { PlatformOs, ShellFlavor } from '../../shared/native';
import { normaliseNetworkPreferences, type NetworkPreferences } from '../network/model';
import { normaliseNotchPreferences, notchVisibility, type NotchPreferences, type NotchVisibility } from '../notch/prefs';

export type AppearanceChoice = 'system' | 'light' | 'dark';
export const APPEARANCE_CHOICES: readonly AppearanceChoice[] = ['system', 'light', 'dark'];

export interface TerminalPreferences {
  shell: string | null;
  args: string[];
  lang: string | null;
  pathPrefix: string[];
}

// Keys this page does not edit (`agents` and any other) travel as they were read.
export interface Preferences {
  [key: string]: unknown;
  appearance: AppearanceChoice;
  terminal: TerminalPreferences;
  projectRoots: string[];
  devBrowser: { chromiumPath: string | null };
  window: { backdrop: 'auto' | 'solid' };
  network: { desktopName: string | null; requireApproval: boolean; keepAwakeWhilePaired: boolean };
  notch: NotchPreferences;
}

// `ShellInfo` of `app_shell`: the shell new terminals get.
export interface ShellInfo {
  path: string;
  args: string[];
  flavor: ShellFlavor;
}

type Json = Record<string, unknown>;
const recordOf = (value: unknown): Json =>
  typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Json) : {};

export function pageDefaults(): Preferences {
  return {
    appearance: 'system',
    terminal: { shell: null, args: [], lang: null, pathPrefix: [] },
    projectRoots: ['~/Projects'],
    devBrowser: { chromiumPath: null },
    window: { backdrop: 'auto' },
    network: { desktopName: null, requireApproval: false, keepAwakeWhilePaired: false },
    notch: normaliseNotchPreferences(undefined),
  };
}

const textOrNull = (value: unknown): string | null => (value === null || value === undefined ? null : String(value));
// A list becomes a list of texts (a missing element becomes ""); anything else the empty list.
const textList = (value: unknown): string[] => (Array.isArray(value) ? Array.from(value, (item) => (item == null ? '' : String(item))) : []);
const trimmedOrNull = (value: string | null): string | null => {
  const trimmed = value?.trim() ?? '';
  return trimmed === '' ? null : trimmed;
};
// Every element trimmed, the empty ones dropped, repeats dropped keeping the first.
const cleanList = (items: readonly string[]): string[] => [...new Set(items.map((item) => item.trim()).filter((item) => item !== ''))];

// For showing and editing: every key of the input is kept, the known ones made well-formed, and
// the computer name left as typed.
export function normalisePreferencesForm(value: unknown): Preferences {
  const input = recordOf(value);
  const terminal = recordOf(input.terminal);
  const network = recordOf(input.network);
  const appearance = APPEARANCE_CHOICES.includes(input.appearance as AppearanceChoice) ? (input.appearance as AppearanceChoice) : 'system';
  const backdrop = recordOf(input.window).backdrop === 'solid' ? 'solid' : 'auto';
  const normalisedNetwork: NetworkPreferences = normaliseNetworkPreferences(network);
  return {
    ...input,
    appearance,
    terminal: {
      ...terminal,
      shell: textOrNull(terminal.shell),
      args: textList(terminal.args),
      lang: textOrNull(terminal.lang),
      pathPrefix: textList(terminal.pathPrefix),
    },
    projectRoots: textList(input.projectRoots),
    devBrowser: { ...recordOf(input.devBrowser), chromiumPath: textOrNull(recordOf(input.devBrowser).chromiumPath) },
    window: { ...recordOf(input.window), backdrop },
    network: { ...network, ...normalisedNetwork, desktopName: typeof network.desktopName === 'string' ? network.desktopName : null },
    notch: normaliseNotchPreferences(input.notch),
  };
}

// For saving and for the changed-or-not test: the form normalisation, tightened.
export function normalisePreferencesForSave(value: unknown): Preferences {
  const form = normalisePreferencesForm(value);
  return {
    ...form,
    terminal: {
      ...form.terminal,
      shell: trimmedOrNull(form.terminal.shell),
      args: cleanList(form.terminal.args),
      lang: trimmedOrNull(form.terminal.lang),
      pathPrefix: cleanList(form.terminal.pathPrefix),
    },
    projectRoots: cleanList(form.projectRoots),
    devBrowser: { ...form.devBrowser, chromiumPath: trimmedOrNull(form.devBrowser.chromiumPath) },
    network: { ...form.network, ...normaliseNetworkPreferences(form.network) },
    notch: normaliseNotchPreferences(form.notch),
  };
}

// The text the changed-or-not test compares: both sides come from the same normalisation, so
// their keys are in the same order.
export const savedForm = (value: unknown): string => JSON.stringify(normalisePreferencesForSave(value));

export const preferencesChanged = (draft: unknown, snapshot: string): boolean => savedForm(draft) !== snapshot;

// What Cancel puts back of the previews: the saved appearance and, when the draft's differs, the
// saved visibility of the usage bar. The language is no preview: it stays as chosen.
export function previewsToRestore(
  draft: Preferences | null,
  snapshot: string,
): { appearance: AppearanceChoice | null; visibility: NotchVisibility | null } {
  const none = { appearance: null, visibility: null };
  if (!draft || snapshot === '' || !preferencesChanged(draft, snapshot)) return none;
  const saved = JSON.parse(snapshot) as Partial<Preferences>;
  const visibility = notchVisibility(saved.notch);
  return { appearance: saved.appearance ?? null, visibility: visibility !== notchVisibility(draft.notch) ? visibility : null };
}

export interface PlatformPreferenceTexts {
  shellPlaceholder: string;
  shellDescriptionKey: string;
  terminalLanguage: boolean;
  languagePlaceholder: string;
  pathPrefixPlaceholder: string;
  pathPrefixKey: string;
  chromiumPlaceholder: string;
  chromiumFilters: { name: string; extensions: string[] }[] | null;
  windowSection: boolean;
  revealKey: string;
  defaultLocations: { preferences: string; data: string; logs: string };
}

// Chosen by the platform's `os`; an unknown one takes the Linux column.
export function platformPreferenceTexts(os: PlatformOs | string, executableName: string): PlatformPreferenceTexts {
  if (os === 'macos') {
    return {
      shellPlaceholder: '/bin/zsh',
      shellDescriptionKey: 'desktop.preferences.shellAccount',
      terminalLanguage: true,
      languagePlaceholder: 'pt_BR.UTF-8',
      pathPrefixPlaceholder: '/opt/homebrew/bin',
      pathPrefixKey: 'desktop.preferences.pathPrefix.macos',
      chromiumPlaceholder: '/Applications/Chromium.app/Contents/MacOS/Chromium',
      chromiumFilters: null,
      windowSection: false,
      revealKey: 'desktop.preferences.revealFinder',
      defaultLocations: {
        preferences: '~/Library/Application Support/br.com.halvert.quenda/preferences.json',
        data: '~/Library/Application Support/br.com.halvert.quenda',
        logs: '~/Library/Logs/br.com.halvert.quenda',
      },
    };
  }
  if (os === 'windows') {
    return {
      shellPlaceholder: 'pwsh.exe',
      shellDescriptionKey: 'desktop.preferences.shellWindows',
      terminalLanguage: false,
      languagePlaceholder: '',
      pathPrefixPlaceholder: 'C:\\Tools\\bin',
      pathPrefixKey: 'desktop.preferences.pathPrefix.windows',
      chromiumPlaceholder: 'C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe',
      chromiumFilters: [{ name: executableName, extensions: ['exe'] }],
      windowSection: true,
      revealKey: 'desktop.preferences.revealExplorer',
      defaultLocations: {
        preferences: '%APPDATA%\\br.com.halvert.quenda\\preferences.json',
        data: '%APPDATA%\\br.com.halvert.quenda',
        logs: '%LOCALAPPDATA%\\br.com.halvert.quenda\\logs',
      },
    };
  }
  return {
    shellPlaceholder: '/bin/bash',
    shellDescriptionKey: 'desktop.preferences.shellAccount',
    terminalLanguage: true,
    languagePlaceholder: 'C.UTF-8',
    pathPrefixPlaceholder: '~/.local/bin',
    pathPrefixKey: 'desktop.preferences.pathPrefix.linux',
    chromiumPlaceholder: '/usr/bin/chromium',
    chromiumFilters: null,
    windowSection: false,
    revealKey: 'desktop.preferences.revealFiles',
    defaultLocations: {
      preferences: '~/.config/br.com.halvert.quenda/preferences.json',
      data: '~/.local/share/br.com.halvert.quenda',
      logs: '~/.local/share/br.com.halvert.quenda/logs',
    },
  };
}

// The arguments field's placeholder and description, by the flavour of the shell terminals get.
export function argumentTexts(flavor: unknown, os: PlatformOs | string): { placeholder: string; descriptionKey: string } {
  const known = flavor === 'posix' || flavor === 'powershell' || flavor === 'cmd' ? flavor : os === 'windows' ? 'powershell' : 'posix';
  if (known === 'powershell') return { placeholder: '-NoLogo', descriptionKey: 'desktop.preferences.argsPowerShell' };
  if (known === 'cmd') return { placeholder: '', descriptionKey: 'desktop.preferences.argsCmd' };
  return { placeholder: '-l', descriptionKey: 'desktop.preferences.argsPosix' };
}

// A path with the home folder written as "~".
export function homeShortened(path: string, home: string): string {
  const base = home.replace(/\/+$/, '');
  if (base === '') return path;
  if (path === base) return '~';
  return path.startsWith(`${base}/`) ? `~${path.slice(base.length)}` : path;
}

// The message of a failure: its `message`, else its text form.
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === 'string') return error || fallback;
  const message = recordOf(error).message;
  if (typeof message === 'string' && message !== '') return message;
  const text = error == null ? '' : String(error);
  return text === '' || text === '[object Object]' ? fallback : text;
}
