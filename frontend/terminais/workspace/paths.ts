// Path functions the workspace views share: home shortening, short display paths, a free name for
// a duplicate, containment and shell quoting. Paths go in and come out with forward slashes,
// except where a function exists to give the platform's own form.

import { normalizePath, platform, type ShellFlavor } from '../../shared/native';

function trimTrailingSlashes(text: string): string {
  let end = text.length;
  while (end > 1 && text.charCodeAt(end - 1) === 47) end--;
  return text.slice(0, end);
}

const isWindows = (): boolean => platform().os === 'windows';

export function nativePath(path: string): string {
  const text = normalizePath(path);
  return isWindows() ? text.replaceAll('/', '\\') : text;
}

function homeShortened(path: string, home: string): string {
  const text = normalizePath(path);
  const root = trimTrailingSlashes(normalizePath(home));
  if (root === '' || root === '/') return text;
  if (text === root) return '~';
  if (text.startsWith(`${root}/`)) return `~${text.slice(root.length)}`;
  return text;
}

export function homePath(path: string, home: string = platform().home): string {
  return nativePath(homeShortened(path, home));
}

export function shortPath(path: string, home: string = platform().home): string {
  const text = homeShortened(path, home);
  const parts = text.split('/').filter((part) => part !== '');
  if (parts.length <= 3) return text;
  const head = parts[0] === '~' ? '~/…/' : '…/';
  return `${head}${parts.slice(-2).join('/')}`;
}

function sameCase(text: string, windows: boolean): string {
  return windows ? text.toLowerCase() : text;
}

export function isInside(root: string, path: string, windows: boolean = isWindows()): boolean {
  const outer = sameCase(trimTrailingSlashes(normalizePath(root)), windows);
  const inner = sameCase(normalizePath(path), windows);
  if (outer === '/') return inner.startsWith('/');
  return inner === outer || inner.startsWith(`${outer}/`);
}

export function relativeInside(root: string, path: string, windows: boolean = isWindows()): string | null {
  if (!isInside(root, path, windows)) return null;
  const outer = trimTrailingSlashes(normalizePath(root));
  const rest = normalizePath(path).slice(outer.length).replace(/^\/+/, '');
  return rest === '' ? '.' : rest;
}

// Whether a candidate name is free in the folder. A lookup that fails says nothing about the
// name, so it counts as taken: calling it free could overwrite a file the lookup could not see.
export type NameProbe = (path: string) => Promise<{ exists?: unknown } | null | undefined>;

const COPY_WORD = 'copy';
const MAX_CANDIDATES = 100;

function splitName(name: string): [string, string] {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
}

export function copyCandidates(name: string): string[] {
  const [base, extension] = splitName(name);
  const names = [name, `${base} ${COPY_WORD}${extension}`];
  for (let number = 2; names.length < MAX_CANDIDATES; number++) names.push(`${base} ${COPY_WORD} ${number}${extension}`);
  return names;
}

export async function findFreeName(
  folder: string,
  name: string,
  probe: NameProbe,
  now: () => number = Date.now,
): Promise<string> {
  const root = trimTrailingSlashes(normalizePath(folder));
  const join = (child: string) => (root.endsWith('/') ? `${root}${child}` : `${root}/${child}`);
  for (const candidate of copyCandidates(name || 'arquivo')) {
    let answer: Awaited<ReturnType<NameProbe>>;
    try {
      answer = await probe(join(candidate));
    } catch {
      continue;
    }
    if (answer && typeof answer === 'object' && answer.exists === false) return candidate;
  }
  const [base, extension] = splitName(name || 'arquivo');
  return `${base} ${now()}${extension}`;
}

const BARE_CMD = /^[A-Za-z0-9_./\\~+@%:,=-]+$/;
const BARE_OTHER = /^[A-Za-z0-9_./~+@%:,=-]+$/;

// PowerShell reads a bare "," as the array operator and a leading "@" as splatting, so for it
// both are quoted even though the other shells take them bare.
function staysBare(text: string, flavor: ShellFlavor): boolean {
  if (/^[=~-]/.test(text)) return false;
  if (flavor === 'cmd') return BARE_CMD.test(text);
  if (!BARE_OTHER.test(text)) return false;
  return flavor !== 'powershell' || (!text.includes(',') && !text.startsWith('@'));
}

export function quoteShellArg(text: string, flavor: ShellFlavor = platform().defaultShellFlavor): string {
  if (flavor === 'cmd') {
    if (text === '') return '""';
    return staysBare(text, flavor) ? text : `"${text.replaceAll('"', '""')}"`;
  }
  if (text === '') return "''";
  if (staysBare(text, flavor)) return text;
  if (flavor === 'powershell') return `'${text.replaceAll("'", "''")}'`;
  return `'${text.replaceAll("'", "'\\''")}'`;
}
