// The shapes of the native file, search, git and office answers, read defensively: a field of the
// wrong type becomes its empty value instead of reaching a view as something it cannot show.

import { decodeBase64Portable } from '../../shared/host/base64';
import { isRecord } from '../../shared/values';

export type EntryKind = 'dir' | 'file' | 'symlink' | 'other';

export interface ListedEntry {
  name: string;
  path: string;
  kind: EntryKind;
  targetKind: EntryKind | null;
  size: number;
  modifiedMs: number | null;
  hidden: boolean;
}

export interface DirListing {
  path: string;
  entries: ListedEntry[];
  total: number;
  truncated: boolean;
}

export interface GitChange {
  path: string;
  status: string;
  staged: boolean;
  worktree: boolean;
  original: string | null;
}

export interface GitStatus {
  isRepo: boolean;
  root: string | null;
  branch: string | null;
  detached: boolean;
  upstream: string | null;
  ahead: number;
  behind: number;
  changes: GitChange[];
  truncated: boolean;
}

export interface FindItem {
  path: string;
  relative: string;
  kind: EntryKind;
}

export interface FindResult {
  items: FindItem[];
  truncated: boolean;
}

export interface TextFile {
  content: string;
  size: number;
  modifiedMs: number | null;
  lineEnding: 'lf' | 'crlf';
}

export interface ImageFile {
  dataUrl: string;
  size: number;
  modifiedMs: number | null;
}

export interface SavedFile {
  size: number;
  modifiedMs: number | null;
}

export interface StatAnswer {
  exists: boolean;
  kind: EntryKind | null;
  size: number;
  modifiedMs: number | null;
}

export interface GitDiff {
  diff: string;
  truncated: boolean;
  untracked: boolean;
}

export interface OfficeConversion {
  pdfPath: string;
  url: string;
  cached: boolean;
  size: number;
}

const KINDS: readonly EntryKind[] = ['dir', 'file', 'symlink', 'other'];

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0);
const time = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const kind = (value: unknown): EntryKind | null => (KINDS.includes(value as EntryKind) ? (value as EntryKind) : null);
const record = (value: unknown): Record<string, unknown> => (isRecord(value) ? value : {});

export const isFolderEntry = (entry: Pick<ListedEntry, 'kind' | 'targetKind'>): boolean => entry.kind === 'dir' || entry.targetKind === 'dir';

export function readListing(value: unknown): DirListing {
  const answer = record(value);
  const entries = (Array.isArray(answer.entries) ? answer.entries : []).filter(isRecord).map(
    (entry): ListedEntry => ({
      name: text(entry.name),
      path: text(entry.path),
      kind: kind(entry.kind) ?? 'other',
      targetKind: kind(entry.targetKind),
      size: count(entry.size),
      modifiedMs: time(entry.modifiedMs),
      hidden: entry.hidden === true,
    }),
  );
  return { path: text(answer.path), entries, total: typeof answer.total === 'number' ? answer.total : entries.length, truncated: answer.truncated === true };
}

export const NOT_A_REPOSITORY: GitStatus = Object.freeze({
  isRepo: false,
  root: null,
  branch: null,
  detached: false,
  upstream: null,
  ahead: 0,
  behind: 0,
  changes: [],
  truncated: false,
}) as GitStatus;

export function readGitStatus(value: unknown): GitStatus {
  const answer = record(value);
  if (answer.isRepo !== true) return NOT_A_REPOSITORY;
  const changes = (Array.isArray(answer.changes) ? answer.changes : []).filter(isRecord).map(
    (change): GitChange => ({
      path: text(change.path),
      status: text(change.status),
      staged: change.staged === true,
      worktree: change.worktree === true,
      original: typeof change.original === 'string' ? change.original : null,
    }),
  );
  const nullable = (field: unknown) => (typeof field === 'string' && field !== '' ? field : null);
  return {
    isRepo: true,
    root: nullable(answer.root),
    branch: nullable(answer.branch),
    detached: answer.detached === true,
    upstream: nullable(answer.upstream),
    ahead: count(answer.ahead),
    behind: count(answer.behind),
    changes,
    truncated: answer.truncated === true,
  };
}

export function readFind(value: unknown): FindResult {
  const answer = record(value);
  const items = (Array.isArray(answer.items) ? answer.items : [])
    .filter(isRecord)
    .map((item): FindItem => ({ path: text(item.path), relative: text(item.relative), kind: kind(item.kind) ?? 'file' }))
    .filter((item) => item.path !== '');
  return { items, truncated: answer.truncated === true };
}

export function readText(value: unknown): TextFile {
  const answer = record(value);
  return { content: text(answer.content), size: count(answer.size), modifiedMs: time(answer.modifiedMs), lineEnding: answer.lineEnding === 'crlf' ? 'crlf' : 'lf' };
}

export function readImage(value: unknown): ImageFile {
  const answer = record(value);
  return { dataUrl: text(answer.dataUrl), size: count(answer.size), modifiedMs: time(answer.modifiedMs) };
}

export function readSaved(value: unknown): SavedFile {
  const answer = record(value);
  return { size: count(answer.size), modifiedMs: time(answer.modifiedMs) };
}

export function readStat(value: unknown): StatAnswer {
  const answer = record(value);
  return { exists: answer.exists === true, kind: kind(answer.kind), size: count(answer.size), modifiedMs: time(answer.modifiedMs) };
}

export function readDiff(value: unknown): GitDiff {
  const answer = record(value);
  return { diff: text(answer.diff), truncated: answer.truncated === true, untracked: answer.untracked === true };
}

export function readConversion(value: unknown): OfficeConversion {
  const answer = record(value);
  return { pdfPath: text(answer.pdfPath), url: text(answer.url), cached: answer.cached === true, size: count(answer.size) };
}

// A raw byte answer as the call layer hands it: a buffer or a view of one; a text is taken as the
// bytes in base64, the form a byte answer takes where the transport carries only text.
export function readBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === 'string') return decodeBase64Portable(value);
  throw new TypeError('the file came back in no byte form the page reads');
}
