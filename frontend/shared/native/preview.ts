// Addresses of previewed files on the native `preview` scheme, and dragging files out of the page.

import { isNativeWindow } from './host';
import { invoke, listen } from './page';
import { platform, type PlatformOs } from './platform';
import { normalizePath } from './paths';
import type { Unlisten } from './facade';

// Each segment is encoded on its own, so the slashes between them stay path separators.
export function previewUrl(id: string, relativePath: string, os: PlatformOs = platform().os): string {
  const path = normalizePath(relativePath).split('/').map(encodeURIComponent).join('/');
  const folder = encodeURIComponent(id);
  return os === 'windows' ? `http://preview.localhost/${folder}/${path}` : `preview://${folder}/${path}`;
}

export async function previewUrlFor(root: string, relativePath: string): Promise<string | null> {
  if (!isNativeWindow()) return null;
  const id = await invoke<unknown>('preview_register', { root });
  return typeof id === 'string' && id !== '' ? previewUrl(id, relativePath) : null;
}

// Rejects where the native side cannot drag files out (it answers "unsupported" on Linux).
export async function startDragOut(paths: readonly string[]): Promise<boolean> {
  if (!isNativeWindow()) return false;
  await invoke('fs_drag_out', { paths });
  return true;
}

export async function onDragOutEnd(handler: (payload: unknown) => void): Promise<Unlisten> {
  if (!isNativeWindow()) return () => {};
  return listen('drag-out://end', (payload) => handler(payload ?? {}));
}
