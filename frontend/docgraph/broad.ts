// Roots too wide to scan without asking: the file-system root and the system's own top folders,
// the places where users' homes and removable disks hang, and the macOS equivalents. A user's own
// home on Linux (/home/ana) is a project folder like any other; on macOS /Users/ana is not.

const TOP_FOLDERS = new Set([
  'Users', 'Volumes', 'System', 'Library', 'Applications', 'private', 'tmp', 'var', 'opt', 'usr',
  'home', 'media', 'mnt', 'proc', 'sys', 'dev', 'run', 'srv', 'boot', 'etc',
]);
// Folders whose direct children are homes or mounted disks.
const HOLDERS = new Set(['Users', 'Volumes', 'media', 'mnt']);

export function isBroadRoot(root: string): boolean {
  const text = root.replace(/\/+$/, '');
  if (text === '') return true;
  if (!text.startsWith('/')) return false;
  const parts = text.slice(1).split('/');
  if (parts.some((part) => part === '')) return false;
  if (parts.length === 1) return TOP_FOLDERS.has(parts[0]!);
  if (parts.length === 2) return HOLDERS.has(parts[0]!);
  return parts.length === 3 && parts[0] === 'Users' && parts[2] === 'Library';
}
