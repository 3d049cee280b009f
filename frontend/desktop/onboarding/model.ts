// The first-run assistant's rules that need no page: its steps, the candidate folders and which
// of them start selected, the shell probe's output cleaning, when Continue is open, and the record
// that finishing saves.

import { isRecord } from '../network/model';

export const ONBOARDING_STEPS = ['welcome', 'folders', 'shell', 'network', 'ready'] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

export interface FolderCandidate {
  label: string;
  path: string;
  exists: boolean;
}

export type ProbeStatus = 'idle' | 'running' | 'pass' | 'error';

export interface ProbeState {
  status: ProbeStatus;
  shell: string;
  output: string;
}

export const IDLE_PROBE: ProbeState = { status: 'idle', shell: '', output: '' };

// The record saved when nothing could be loaded: no project folder and no usage bar section.
export function onboardingDefaults(): Record<string, unknown> {
  return {
    appearance: 'system',
    terminal: { shell: null, args: [], lang: null, pathPrefix: [] },
    projectRoots: [],
    devBrowser: { chromiumPath: null },
    window: { backdrop: 'auto' },
    network: { desktopName: null, requireApproval: false, keepAwakeWhilePaired: false },
  };
}

// The candidates of a native answer; entries without a path are dropped.
export function readCandidates(value: unknown): FolderCandidate[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isRecord).map((entry) => ({
    label: typeof entry.label === 'string' ? entry.label : '',
    path: typeof entry.path === 'string' ? entry.path : '',
    exists: entry.exists === true,
  }));
}

// The first list, then the second: one entry per path, the first one seen.
export function mergeCandidates(first: readonly FolderCandidate[], second: readonly FolderCandidate[]): FolderCandidate[] {
  const seen = new Set<string>();
  const merged: FolderCandidate[] = [];
  for (const candidate of [...first, ...second]) {
    if (!candidate.path || seen.has(candidate.path)) continue;
    seen.add(candidate.path);
    merged.push(candidate);
  }
  return merged;
}

// The configured folders that exist; else the first existing candidate; else nothing.
export function preselect(configured: readonly FolderCandidate[], candidates: readonly FolderCandidate[]): string[] {
  const existing = configured.filter((folder) => folder.exists && folder.path).map((folder) => folder.path);
  if (existing.length > 0) return [...new Set(existing)];
  const first = candidates.find((candidate) => candidate.exists && candidate.path);
  return first ? [first.path] : [];
}

export const OUTPUT_LIMIT = 1200;

// Terminal control sequences (ESC "[", parameters, intermediates, one final byte) and carriage
// returns removed, trimmed, cut to its first 1,200 characters.
export function cleanProbeOutput(text: string): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = text.replace(/\u001b\[[0-9;?]*[ -/]*[@-~]/g, '').replace(/\r/g, '').trim();
  return Array.from(cleaned).slice(0, OUTPUT_LIMIT).join('');
}

// A folder's label: its last non-empty segment, backslashes read as slashes.
export function folderLabel(path: string): string {
  return path.replace(/\\/g, '/').split('/').filter(Boolean).pop() ?? path;
}

export interface ContinueSources {
  step: number;
  selection: readonly string[];
  shellText: string;
  probe: ProbeState;
}

export function canContinue({ step, selection, shellText, probe }: ContinueSources): boolean {
  if (step === 1) return selection.length > 0;
  if (step === 2) return probe.status === 'pass' && probe.shell === shellText.trim();
  return step === 3;
}

// The loaded record with the chosen folders and the shell; earlier shell arguments are dropped.
export function finishedRecord(loaded: Record<string, unknown>, selection: readonly string[], shellText: string): Record<string, unknown> {
  const terminal = isRecord(loaded.terminal) ? loaded.terminal : {};
  const shell = shellText.trim();
  return { ...loaded, projectRoots: [...selection], terminal: { ...terminal, shell: shell === '' ? null : shell, args: [] } };
}

// The stand-in answers of a plain browser: the six standard folders under the home folder, the
// first of them taken as existing, and the platform's usual shell.
export function browserSubstitute(home: string, windows: boolean) {
  const names = ['Projects', 'Developer', 'src', 'dev', 'code', 'Github Projects'];
  const base = home.endsWith('/') ? home : `${home}/`;
  const candidates = names.map((name, index) => ({ label: name, path: `${base}${name}`, exists: index === 0 }));
  const record = { ...onboardingDefaults(), projectRoots: [candidates[0]!.path] };
  const shell = windows ? { path: 'pwsh.exe', args: ['-NoLogo'], flavor: 'powershell' } : { path: '/bin/zsh', args: ['-l'], flavor: 'posix' };
  return { record, candidates, configured: [candidates[0]!], shell };
}
