// The desktop actions that the menus, the shortcuts, the palette and the toolbar invoke. The
// shell rebuilds the record whenever one of its parts changes and keeps the latest in a
// reference, so a listener installed once never runs a stale action.

import type { BrowserPanel, ShellRuntime } from './modules';
import type { NotchVisibility } from './notch/store';

export interface ShellActions {
  navigate(viewId: string): void;
  toggleSidebar(): void;
  reloadData(): Promise<void>;
  openPalette(): void;
  openPreferences(section?: unknown): void;
  openPair(): void;
  setAppearance(mode: unknown): void;
  newTerminal(): Promise<void>;
  newFile(): Promise<void>;
  closeActiveTerminalOrWindow(): Promise<void>;
  closeWindow(): Promise<void>;
  quitApp(): Promise<void>;
  showNotch(): Promise<void>;
  hideNotch(): Promise<void>;
  toggleNotch(): Promise<void>;
}

export interface ShellActionParts {
  view: string;
  navigate(viewId: string): void;
  toggleSidebar(): void;
  openPalette(): void;
  openPreferences(section: string | null): void;
  openPair(): void;
  // Takes any value: one that is not an appearance mode means following the system.
  setAppearance(mode: unknown): void;
  loadRuntime(): Promise<ShellRuntime>;
  loadBrowserPanel(): Promise<BrowserPanel>;
  closeWindow(): Promise<unknown>;
  invoke(command: string): Promise<unknown>;
  notch: {
    setVisibility(visibility: NotchVisibility): Promise<unknown>;
    toggle(): Promise<unknown>;
  };
}

async function quietly(run: () => unknown): Promise<void> {
  try {
    await run();
  } catch {
    // Nothing the user could act on: the window stays as it is.
  }
}

export function buildShellActions(parts: ShellActionParts): ShellActions {
  const closeWindow = (): Promise<void> => quietly(parts.closeWindow);

  const onTerminals = async (request: (runtime: ShellRuntime) => void): Promise<void> => {
    parts.navigate('terminais');
    try {
      request(await parts.loadRuntime());
    } catch (error) {
      console.error('[terminais]', error);
    }
  };

  return {
    navigate: (viewId) => parts.navigate(viewId),
    toggleSidebar: () => parts.toggleSidebar(),
    async reloadData() {
      if (parts.view !== 'terminais') return;
      await quietly(async () => (await parts.loadBrowserPanel()).reloadActive());
    },
    openPalette: () => parts.openPalette(),
    openPreferences: (section) => parts.openPreferences(typeof section === 'string' ? section : null),
    openPair: () => parts.openPair(),
    setAppearance: (mode) => parts.setAppearance(mode),
    newTerminal: () => onTerminals((runtime) => runtime.requestNewTerminal()),
    newFile: () => onTerminals((runtime) => runtime.requestNewFile()),
    async closeActiveTerminalOrWindow() {
      let closed = false;
      if (parts.view === 'terminais') {
        try {
          closed = (await (await parts.loadRuntime()).closeActive()) === true;
        } catch {
          closed = false;
        }
      }
      if (!closed) await closeWindow();
    },
    closeWindow,
    quitApp: () => quietly(() => parts.invoke('app_request_quit')),
    showNotch: () => quietly(() => parts.notch.setVisibility('open')),
    hideNotch: () => quietly(() => parts.notch.setVisibility('hidden')),
    toggleNotch: () => quietly(() => parts.notch.toggle()),
  };
}
