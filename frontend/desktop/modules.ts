// The page modules the desktop shell drives but does not own, each loaded on first use. A module
// this build does not carry yet is absent here; the shell then behaves as it does when loading
// that module fails, so no caller ever meets a stand-in for it.

// What the shell asks of the terminal runtime.
export interface ShellRuntime {
  hydrate(): Promise<unknown>;
  // Both queue the request until the Terminals view has registered its handler.
  requestNewTerminal(): void;
  requestNewFile(): void;
  // Asks the Terminals view to close its active tab or session; false when nothing was closed.
  closeActive(): boolean | Promise<boolean>;
  selectSession(id: string): void;
  openSession(folder: string): unknown;
}

// What the shell asks of the development browser panel.
export interface BrowserPanel {
  reloadActive(): unknown;
}

// The in-page network check: its answer settles when the check has passed, and rejects with
// what failed.
export interface NetworkCheck {
  runNetworkCheck(): Promise<unknown>;
}

export interface PageModules {
  terminalRuntime?: () => Promise<ShellRuntime>;
  browserPanel?: () => Promise<BrowserPanel>;
  // The self-test runner drives the page by itself once its module has run.
  selftestRunner?: () => Promise<unknown>;
  networkCheck?: () => Promise<NetworkCheck>;
}

export const pageModules: PageModules = {
  terminalRuntime: async () => {
    const { terminalRuntime } = await import('../terminais/runtime');
    const runtime = terminalRuntime();
    return {
      hydrate: () => runtime.hydrate(),
      requestNewTerminal: () => runtime.requestNewTerminal(),
      requestNewFile: () => runtime.requestNewFile(),
      closeActive: async () => (await runtime.closeActive()) === true,
      selectSession: (id) => runtime.selectSession(id),
      openSession: (folder) => runtime.openSession(folder),
    };
  },
  browserPanel: async () => {
    const { browserRuntime } = await import('../browser');
    const browsers = browserRuntime();
    return { reloadActive: () => browsers.reloadActive() };
  },
  selftestRunner: () => import('../checks/selftest'),
  networkCheck: () => import('../checks/network'),
};

// A module this build lacks fails to load like any other missing module, with its name.
export function loader<T>(load: (() => Promise<T>) | undefined, name: string): () => Promise<T> {
  return load ?? (() => Promise.reject(new Error(`${name} is not part of this build`)));
}
