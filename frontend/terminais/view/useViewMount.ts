// The Terminals view's hold on the runtime while it is mounted. In order: the saved and live
// sessions are loaded, the runtime learns the view is there, its notices become toasts, the view
// serves the page's new-terminal and close requests, and the window's focus gives the keyboard
// back to the terminal.

import { useEffect, useLayoutEffect, useRef } from 'react';
import { useToast } from '../../shared/ui';
import type { TerminalRuntime, TerminalSession } from '../runtime';

export interface ViewRequests {
  openNewSession(): void;
  closeSession(session: TerminalSession): void;
}

export function useViewMount(runtime: TerminalRuntime, requests: ViewRequests): void {
  const toast = useToast();
  // The listeners are installed once and reach the latest render's handlers through this.
  const latest = useRef({ ...requests, toast });
  useLayoutEffect(() => {
    latest.current = { ...requests, toast };
  });

  useEffect(() => {
    runtime.hydrate().catch((error: unknown) => console.error('[terminais]', error));
    runtime.setViewMounted(true);
    const unsubscribe = runtime.subscribe((event) => {
      if (event.type === 'error') latest.current.toast(event.message, 'warning');
      else if (event.type === 'notify') latest.current.toast(event.message, 'info');
    });
    const stopNewTerminal = runtime.onNewTerminalRequest(() => latest.current.openNewSession());
    const stopClose = runtime.onCloseRequest(() => {
      const session = runtime.getSession(runtime.selectedId);
      if (!session) return false;
      latest.current.closeSession(session);
      return true;
    });
    const windowFocused = () => {
      if (document.activeElement === document.body) runtime.focusTerminal();
    };
    window.addEventListener('focus', windowFocused);
    return () => {
      window.removeEventListener('focus', windowFocused);
      stopClose();
      stopNewTerminal();
      unsubscribe();
      runtime.setViewMounted(false);
    };
  }, [runtime]);
}
