// What the folder picker lists: the recent and project folders grouped and filtered by the search
// text, a typed path and the folders under the starting points that match it, the native answers
// read defensively, and the browse listings kept in the order they were asked for.

import { t } from '../../shared/locale';
import { homePath } from '../workspace';

export interface ProjectRoot {
  label: string;
  path: string;
  exists: boolean;
}

export interface ProjectFolder {
  name: string;
  path: string;
  root: string;
}

export interface RepoListing {
  roots: ProjectRoot[];
  repos: ProjectFolder[];
}

export interface FolderEntry {
  path: string;
  name: string;
  self: boolean;
}

export interface FolderGroup {
  label: string;
  items: FolderEntry[];
  showParent: boolean;
}

export interface DirEntry {
  name: string;
  path: string;
}

export interface DirListing {
  // The empty text for the starting points.
  path: string;
  parent: string | null;
  entries: DirEntry[];
  truncated: boolean;
}

// The native side reads at most this many subfolders; a longer answer is cut here too, so the
// list never grows past what the note about a cut list promises.
export const LISTING_CAP = 200;

export const NO_REPOS: RepoListing = { roots: [], repos: [] };
export const EMPTY_LISTING: DirListing = { path: '', parent: null, entries: [], truncated: false };

type Fields = Record<string, unknown>;
const isObject = (value: unknown): value is Fields => typeof value === 'object' && value !== null && !Array.isArray(value);
const isText = (value: unknown): value is string => typeof value === 'string';
const listOf = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

// An answer that is missing or malformed lists nothing rather than breaking the picker; single
// malformed records are left out and the rest kept.
export function readRepoListing(value: unknown): RepoListing {
  if (!isObject(value)) return NO_REPOS;
  const roots = listOf(value.roots)
    .filter(isObject)
    .filter((root) => isText(root.label) && isText(root.path) && root.path !== '')
    .map((root) => ({ label: root.label as string, path: root.path as string, exists: root.exists === true }));
  const repos = listOf(value.repos)
    .filter(isObject)
    .filter((repo) => isText(repo.name) && isText(repo.path) && repo.path !== '' && isText(repo.root))
    .map((repo) => ({ name: repo.name as string, path: repo.path as string, root: repo.root as string }));
  return { roots, repos };
}

export class ListingShapeError extends Error {
  override readonly name = 'ListingShapeError';
}

export function readDirListing(value: unknown): DirListing {
  if (!isObject(value) || !isText(value.path)) throw new ListingShapeError(t('terminal.common.unknownError'));
  const entries = listOf(value.entries)
    .filter(isObject)
    .filter((entry) => isText(entry.name) && isText(entry.path) && entry.path !== '')
    .map((entry) => ({ name: entry.name as string, path: entry.path as string }));
  return {
    path: value.path,
    parent: isText(value.parent) && value.parent !== '' ? value.parent : null,
    entries: entries.slice(0, LISTING_CAP),
    truncated: value.truncated === true || entries.length > LISTING_CAP,
  };
}

export function foldText(text: string): string {
  return text.trim().normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

// By name, by path, and by the path as it is shown (home written as "~"), so "~/projects/demo"
// finds the folder it names.
function matches(folded: string, entry: FolderEntry, home?: string): boolean {
  if (folded === '' || foldText(entry.name).includes(folded) || foldText(entry.path).includes(folded)) return true;
  return home !== undefined && foldText(homePath(entry.path, home)).includes(folded);
}

function pathParts(path: string): string[] {
  return path
    .replaceAll('\\', '/')
    .split('/')
    .filter((part) => part !== '');
}

export function lastPart(path: string): string {
  return pathParts(path).at(-1) ?? path;
}

export function parentName(path: string): string {
  const parts = pathParts(path);
  return parts.length > 1 ? parts[parts.length - 2]! : '';
}

// What the search adds to the recent and project folders: the folders a typed path names (first),
// and folders found under the starting points (last), each group under its own label.
export interface MoreFolders {
  home?: string;
  typed?: { label: string; folders: readonly DirEntry[] };
  found?: { label: string; folders: readonly DirEntry[] };
}

// The most folders the search lists from the starting points.
export const FOUND_CAP = 30;

export function buildFolderGroups(recent: readonly string[], repos: RepoListing | null, query: string, recentLabel: string, more: MoreFolders = {}): FolderGroup[] {
  const folded = foldText(query);
  const home = more.home;
  const groups: FolderGroup[] = [];
  const typedItems = (more.typed?.folders ?? []).map((folder) => ({ path: folder.path, name: folder.name, self: false }));
  if (more.typed && typedItems.length > 0) groups.push({ label: more.typed.label, items: typedItems, showParent: true });
  const recentItems = recent
    .filter((path) => path !== '')
    .map((path) => ({ path, name: lastPart(path), self: false }))
    .filter((entry) => matches(folded, entry, home));
  if (recentItems.length > 0) groups.push({ label: recentLabel, items: recentItems, showParent: true });
  // A root missing on disk lists nothing, not even folders an older scan still remembers in it.
  for (const root of (repos?.roots ?? []).filter((root) => root.exists)) {
    const items: FolderEntry[] = [];
    const self = { path: root.path, name: root.label, self: true };
    if (matches(folded, self, home)) items.push(self);
    for (const repo of repos?.repos ?? []) {
      const entry = { path: repo.path, name: repo.name, self: false };
      if (repo.root === root.label && matches(folded, entry, home)) items.push(entry);
    }
    if (items.length > 0) groups.push({ label: root.label, items, showParent: false });
  }
  if (more.found && folded !== '') {
    const listed = new Set(groups.flatMap((group) => group.items.map((item) => item.path)));
    const foundItems = more.found.folders
      .map((folder) => ({ path: folder.path, name: folder.name, self: false }))
      .filter((entry) => !listed.has(entry.path) && matches(folded, entry, home))
      .slice(0, FOUND_CAP);
    if (foundItems.length > 0) groups.push({ label: more.found.label, items: foundItems, showParent: true });
  }
  return groups;
}

// The absolute folder a search text names, when it is written as a path: "/srv/x", "~" or "~/x"
// (home from `home`); trailing slashes left out. Null for any other text.
export function typedFolderPath(query: string, home: string): string | null {
  const text = query.trim();
  let path: string;
  if (text === '~') path = home;
  else if (text.startsWith('~/')) path = `${home.replace(/\/+$/, '')}/${text.slice(2)}`;
  else if (text.startsWith('/')) path = text;
  else return null;
  if (path === '') return null;
  const trimmed = path.replace(/\/+$/, '');
  return trimmed === '' ? '/' : trimmed;
}

// The folders a typed path offers: the folder itself when the native side lists it (it is
// allowed), then the subfolders of its parent whose name begins with its last part, so a path
// being typed is completed.
export async function typedFolders(path: string, list: ListFolder): Promise<DirEntry[]> {
  const listed = async (folder: string): Promise<DirListing | null> => {
    try {
      return readDirListing(await list(folder));
    } catch {
      return null;
    }
  };
  const found: DirEntry[] = [];
  const itself = await listed(path);
  if (itself && itself.path !== '') found.push({ name: lastPart(itself.path), path: itself.path });
  const slash = path.lastIndexOf('/');
  const parent = slash > 0 ? path.slice(0, slash) : '/';
  const start = foldText(path.slice(slash + 1));
  if (start !== '' && parent !== path) {
    const around = await listed(parent);
    for (const entry of around?.entries ?? []) {
      if (foldText(entry.name).startsWith(start) && !found.some((known) => known.path === entry.path)) found.push(entry);
    }
  }
  return found.slice(0, FOUND_CAP);
}

// Folders under the starting points, for the search: the starting points themselves, their
// subfolders and the subfolders of those, read with `list` on first use and at most
// FOLDER_SCAN_LISTINGS listings per picker. Project folders a level deeper are the project
// roots' business (`list_repo_dirs`).
export const FOLDER_SCAN_LISTINGS = 80;

export class FolderScan {
  private readonly folders: DirEntry[] = [];
  private started = false;
  private stopped = false;

  constructor(
    private readonly list: ListFolder,
    private readonly onChange: (folders: readonly DirEntry[]) => void,
  ) {}

  start(): void {
    if (this.started) return;
    this.started = true;
    void this.scan();
  }

  stop(): void {
    this.stopped = true;
  }

  private async listing(path: string | null): Promise<DirListing | null> {
    try {
      return readDirListing(await this.list(path));
    } catch {
      return null;
    }
  }

  private async scan(): Promise<void> {
    let budget = FOLDER_SCAN_LISTINGS;
    const take = async (path: string | null): Promise<DirEntry[]> => {
      if (this.stopped || budget <= 0) return [];
      budget--;
      return (await this.listing(path))?.entries ?? [];
    };
    const roots = await take(null);
    let level = roots;
    this.add(roots);
    for (let depth = 0; depth < 2 && !this.stopped; depth++) {
      const next: DirEntry[] = [];
      for (const folder of level) {
        const entries = await take(folder.path);
        next.push(...entries);
        this.add(entries);
      }
      level = next;
    }
  }

  private add(entries: readonly DirEntry[]): void {
    if (this.stopped || entries.length === 0) return;
    const known = new Set(this.folders.map((folder) => folder.path));
    for (const entry of entries) if (!known.has(entry.path)) this.folders.push(entry);
    this.onChange([...this.folders]);
  }
}

export const flatEntries = (groups: readonly FolderGroup[]): FolderEntry[] => groups.flatMap((group) => group.items);

export function failureText(error: unknown): string {
  if (isText(error) && error !== '') return error;
  if (isObject(error) || error instanceof Error) {
    const message = (error as { message?: unknown }).message;
    if (isText(message) && message !== '') return message;
  }
  return t('terminal.common.unknownError');
}

export interface BrowseState {
  listing: DirListing;
  loading: boolean;
  error: string | null;
}

export type ListFolder = (path: string | null) => Promise<unknown>;

// The browse mode's listings. Every listing gets the next sequence number and only the newest
// one may change the state: a slow answer for a folder the user already left never replaces the
// folder shown now, and nothing at all lands after `stop`.
export class FolderBrowser {
  private sequence = 0;
  private state: BrowseState | null = null;

  constructor(
    private readonly list: ListFolder,
    private readonly onChange: (state: BrowseState | null) => void,
  ) {}

  current(): BrowseState | null {
    return this.state;
  }

  open(path: string | null): void {
    const token = ++this.sequence;
    this.set({ listing: this.state?.listing ?? EMPTY_LISTING, loading: true, error: null });
    let answer: Promise<unknown>;
    try {
      answer = this.list(path);
    } catch (error) {
      answer = Promise.reject(error);
    }
    answer.then(
      (value) => {
        if (token !== this.sequence) return;
        let listing: DirListing;
        try {
          listing = readDirListing(value);
        } catch (error) {
          this.fail(error);
          return;
        }
        this.set({ listing, loading: false, error: null });
      },
      (error: unknown) => {
        if (token === this.sequence) this.fail(error);
      },
    );
  }

  stop(): void {
    this.sequence++;
    this.set(null);
  }

  private fail(error: unknown): void {
    this.set({ listing: this.state?.listing ?? EMPTY_LISTING, loading: false, error: failureText(error) });
  }

  private set(state: BrowseState | null): void {
    this.state = state;
    this.onChange(state);
  }
}
