// Files dropped on the window from the operating system, heard while the component is mounted;
// the latest render's handler gets each drop event.

import { useEffect, useRef } from 'react';
import { onFileDrop } from '../../shared/native';

export type FileDropEvent = Parameters<Parameters<typeof onFileDrop>[0]>[0];

// The dropped paths: the native side sends a list of texts, anything else is noise.
export const dropPathsOf = (payload: Readonly<Record<string, unknown>>): string[] =>
  Array.isArray(payload.paths) ? payload.paths.filter((path): path is string => typeof path === 'string' && path !== '') : [];

export function useFileDrops(handler: (event: FileDropEvent) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    onFileDrop((event) => latest.current(event)).then(
      (stop) => {
        if (gone) stop();
        else unlisten = stop;
      },
      (error: unknown) => console.error('[terminais] Arraste nativo indisponível:', error),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);
}
