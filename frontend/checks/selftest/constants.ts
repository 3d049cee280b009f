// The self-test's fixed numbers and texts: how long each kind of wait may take, the fixture folder
// it writes, the clutter names each platform's file managers leave behind, and the command that
// makes the shell print the terminal marker.

import type { PlatformOs, ShellFlavor } from '../../shared/native';

export const VISIBLE_WAIT_MS = 180_000;
export const DEFAULT_WAIT_MS = 20_000;
export const POLL_MS = 60;
export const DISK_WAIT_MS = 8_000;
export const TERMINAL_WAIT_MS = 60_000;
export const MARKER_WAIT_MS = 10_000;
export const MARKER_TRIES = 3;
export const NETWORK_WAIT_MS = 90_000;
export const NETWORK_POLL_MS = 250;
// How long the network may stay in "problem" before its step gives up.
export const PROBLEM_TOLERANCE_MS = 20_000;
export const QR_WAIT_MS = 20_000;
export const QR_CLOSE_WAIT_MS = 5_000;
export const DIAGNOSTICS_WAIT_MS = 30_000;
export const EXPECTED_CHECKS = 11;
export const STATUS_POLL_MS = 100;
export const EVENT_LOOP_PROBE_MS = 250;
export const QR_PREFIX = 'QUENDA2.';
// A drop or a closed terminal settles in the page before the next thing looks at it.
export const SETTLE_MS = 400;
// The title stays readable this long before the program is asked to quit.
export const QUIT_DELAY_MS = 500;

export const SESSION_NAME = 'autoteste Quenda';
export const TERMINAL_MARKER = 'QUENDA_SELFTEST_PTY';

// Each command splits the marker, so the echo of the typed line never holds it: only the shell's
// own output does.
const MARKER_COMMANDS: Readonly<Record<'posix' | 'powershell' | 'cmd', string>> = {
  posix: "printf 'QUENDA_%s\\n' SELFTEST_PTY\r",
  powershell: "Write-Output ('QUENDA_' + 'SELFTEST_PTY')\r",
  cmd: 'echo QUENDA_^SELFTEST_PTY\r',
};

export function markerCommand(flavor: ShellFlavor | string | null | undefined): string {
  return flavor === 'powershell' || flavor === 'cmd' ? MARKER_COMMANDS[flavor] : MARKER_COMMANDS.posix;
}

const CLUTTER_NAMES: Readonly<Record<Exclude<PlatformOs, 'unknown'>, readonly string[]>> = {
  macos: ['.DS_Store', '._oculto.txt'],
  linux: ['.DS_Store', '.directory'],
  windows: ['Thumbs.db', 'desktop.ini'],
};

export function clutterNames(os: string): readonly string[] {
  return os === 'macos' || os === 'windows' ? CLUTTER_NAMES[os] : CLUTTER_NAMES.linux;
}

// What the script writes into its run folder before the steps, folders first.
export const FIXTURE_FOLDERS = ['destino'] as const;
export const FIXTURE_FILES: readonly (readonly [name: string, content: string])[] = [
  ['origem.txt', 'origem\n'],
  ['com espaço.txt', 'espaço\n'],
  ['exemplo.csv', 'Nome,Valor\nA,1\nB,2\n'],
];
