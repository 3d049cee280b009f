// The one way the workspace views reach the native file, git, document-graph and office commands:
// answered by the demo backend in demo mode, refused off the desktop window, and every failure
// turned into one error type with a code word.

import { invoke, isNativeWindow } from '../../shared/native';
import { t } from '../../shared/locale';
import { findFreeName } from './paths';

export class WorkspaceError extends Error {
  override readonly name = 'WorkspaceError';
  constructor(
    message: string,
    readonly code: string = 'io',
    options?: { cause: unknown },
  ) {
    super(message, options);
  }
}

export function isDemoPage(search: string = typeof location === 'undefined' ? '' : location.search): boolean {
  return new URLSearchParams(search).get('terminais') === 'demo';
}

// The text of a failure as the page shows it: native failures arrive as texts or as records with
// a message, page failures as errors.
export function messageOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error === null || error === undefined) return t('terminal.common.unknownError');
  if (typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

export function toWorkspaceError(error: unknown): WorkspaceError {
  if (error instanceof WorkspaceError) return error;
  const code = typeof error === 'object' && error !== null ? (error as { code?: unknown }).code : undefined;
  return new WorkspaceError(messageOf(error), typeof code === 'string' && code !== '' ? code : 'io', { cause: error });
}

export async function callWorkspace<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (isDemoPage()) {
    const { demoAnswer } = await import('./demo');
    try {
      return (await demoAnswer(command, args)) as T;
    } catch (error) {
      throw toWorkspaceError(error);
    }
  }
  if (!isNativeWindow()) throw new WorkspaceError(t('terminal.common.desktopOnly'), 'unavailable');
  try {
    return await invoke<T>(command, args);
  } catch (error) {
    throw toWorkspaceError(error);
  }
}

export interface StatRecord {
  path: string;
  exists: boolean;
  kind: string;
  size: number;
  modifiedMs: number;
}

export const FilesApi = {
  listDir: (path: string, limit?: number) => callWorkspace('fs_list_dir', { path, limit }),
  stat: (path: string) => callWorkspace<StatRecord>('fs_stat', { path }),
  readText: (path: string) => callWorkspace('fs_read_text', { path }),
  writeText: (path: string, content: string, expectedModifiedMs?: number | null) =>
    callWorkspace<StatRecord>('fs_write_text', { path, content, expectedModifiedMs: expectedModifiedMs ?? null }),
  readImage: (path: string) => callWorkspace('fs_read_image', { path }),
  readBytes: (path: string) => callWorkspace('fs_read_bytes', { path }),
  createFile: (path: string) => callWorkspace<StatRecord>('fs_create_file', { path }),
  createDir: (path: string) => callWorkspace<StatRecord>('fs_create_dir', { path }),
  rename: (from: string, to: string) => callWorkspace<StatRecord>('fs_rename', { from, to }),
  copy: (from: string, to: string) => callWorkspace<StatRecord>('fs_copy', { from, to }),
  trash: (path: string) => callWorkspace('fs_trash', { path }),
  find: (root: string, query: string, limit?: number) => callWorkspace('fs_find', { root, query, limit }),
  reveal: (path: string) => callWorkspace('fs_reveal', { path }),
  openDefault: (path: string) => callWorkspace('fs_open_default', { path }),
  watch: (path: string) => callWorkspace<number>('fs_watch', { path }),
  unwatch: (id: number) => callWorkspace('fs_unwatch', { id }),
};

export const DocgraphApi = {
  scan: (key: string, token: string, root: string) => callWorkspace('docgraph_scan', { key, token, root }),
  cancel: (key: string, token?: string | null) => callWorkspace<boolean>('docgraph_cancel', { key, token: token ?? null }),
};

export const GitApi = {
  status: (dir: string) => callWorkspace('git_status', { dir }),
  diff: (root: string, path: string) => callWorkspace('git_diff', { root, path }),
};

export const OfficeApi = {
  convert: (path: string, force = false) => callWorkspace<string>('office_convert', { path, force }),
};

export function freeCopyName(folder: string, name: string = 'arquivo'): Promise<string> {
  return findFreeName(folder, name, (path) => FilesApi.stat(path));
}
