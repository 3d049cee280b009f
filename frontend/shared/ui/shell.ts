// How views reach the desktop shell without holding it: the shell registers its current handlers
// here after every change, and a view mounted later still finds them.

export interface ShellHandlers {
  setSidebarHidden?(hidden: boolean): void;
  openPalette?(): void;
  navigate?(viewId: string): void;
}

let handlers: ShellHandlers = {};
let sidebarHidden = false;
const listeners = new Set<{ listener: () => void }>();

export function registerShellHandlers(next?: ShellHandlers, options?: { sidebarHidden: boolean }): void {
  handlers = next ?? {};
  if (!options || options.sidebarHidden === sidebarHidden) return;
  sidebarHidden = options.sidebarHidden;
  for (const entry of [...listeners]) {
    try {
      entry.listener();
    } catch {
      // A broken view must not stop the others from hearing the change.
    }
  }
}

export const shellInterface = {
  isSidebarHidden: (): boolean => sidebarHidden,
  setSidebarHidden: (hidden: boolean): void => handlers.setSidebarHidden?.(hidden),
  openPalette: (): void => handlers.openPalette?.(),
  navigate: (viewId: string): void => handlers.navigate?.(viewId),
  subscribe(listener: () => void): () => void {
    const entry = { listener };
    listeners.add(entry);
    return () => {
      listeners.delete(entry);
    };
  },
};

export type ShellInterface = typeof shellInterface;
