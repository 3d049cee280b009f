// Paths as the page handles them: always with forward slashes, whatever the native side uses, so
// every view compares, joins and shows them one way. A Windows path keeps its drive or server root.

export function normalizePath(path: unknown): string {
  const text = path == null ? '' : String(path).replaceAll('\\', '/');
  if (text.startsWith('//?/UNC/')) return `//${text.slice('//?/UNC/'.length)}`;
  if (text.startsWith('//?/')) return text.slice('//?/'.length);
  return text;
}

const DRIVE_ROOT = /^[A-Za-z]:(\/|$)/;

function withoutTrailingSlashes(text: string): string {
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) === 47) end--;
  return text.slice(0, end);
}

export function pathRoot(path: unknown): string {
  const text = normalizePath(path);
  if (DRIVE_ROOT.test(text)) return `${text.slice(0, 2)}/`;
  if (text.startsWith('//')) {
    const parts = text.slice(2).split('/').filter((part) => part !== '');
    if (parts.length >= 2) return `//${parts[0]}/${parts[1]}/`;
    return text.endsWith('/') ? text : `${text}/`;
  }
  return text.startsWith('/') ? '/' : '';
}

export function isAbsolutePath(path: unknown): boolean {
  return pathRoot(path) !== '';
}

// "C:", "C:/", "//srv/share" and "/" are roots; "//srv/share/x" is not.
function isRoot(text: string, root: string): boolean {
  return root !== '' && (text === root || `${withoutTrailingSlashes(text)}/` === root);
}

export function baseName(path: unknown): string {
  const trimmed = withoutTrailingSlashes(normalizePath(path));
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

// Trailing slashes are dropped before taking the parent, so "/a/b/" has the parent "/a" rather
// than "/a/b" (the same folder again).
export function parentPath(path: unknown): string | null {
  const text = normalizePath(path);
  const root = pathRoot(text);
  if (isRoot(text, root)) return null;
  const trimmed = withoutTrailingSlashes(text);
  const cut = trimmed.lastIndexOf('/');
  if (cut < 0) return root || '/';
  const before = trimmed.slice(0, cut);
  if (before === '' || `${before}/` === root) return root || '/';
  return before;
}

export function joinPath(folder: unknown, name: unknown): string {
  const text = normalizePath(folder);
  const child = normalizePath(name);
  const root = pathRoot(text);
  if (isRoot(text, root)) return `${root}${child}`;
  return `${withoutTrailingSlashes(text)}/${child}`;
}

// `key` folds both sides before comparing (lower-casing where the file system ignores case).
export function isSameOrInside(folder: unknown, path: unknown, key: (text: string) => string = (text) => text): boolean {
  const outer = key(withoutTrailingSlashes(normalizePath(folder)));
  const inner = key(normalizePath(path));
  return inner === outer || inner.startsWith(`${outer}/`);
}
