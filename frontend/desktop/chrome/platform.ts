// Which window chrome the page draws for the computer it runs on. macOS has a native application
// menu and draws its own window buttons over the sidebar; Windows has no system frame, so the page
// draws the window buttons; Linux and Windows reach the commands through the toolbar's menu button.

export interface PlatformChrome {
  nativeMenu: boolean;
  menuButton: boolean;
  windowControls: boolean;
  trafficLights: boolean;
  escapeGuard: boolean;
}

export function platformChrome(os: string): PlatformChrome {
  const mac = os === 'macos';
  return { nativeMenu: mac, menuButton: !mac, windowControls: os === 'windows', trafficLights: mac, escapeGuard: mac };
}

// On macOS an Escape the page leaves alone goes on to the window (a beep, or leaving full
// screen); the guard cancels that default, and the page's own handlers still get the key.
export function installEscapeGuard(target: Pick<Window, 'addEventListener' | 'removeEventListener'>, active: () => boolean): () => void {
  const keydown = (event: Event) => {
    if ((event as KeyboardEvent).key === 'Escape' && active()) event.preventDefault();
  };
  target.addEventListener('keydown', keydown, true);
  return () => target.removeEventListener('keydown', keydown, true);
}
