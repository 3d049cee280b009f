// The page's terminal runtime: one per page, built on first use over the page's call layer and
// xterm surfaces, with the page-wide watchers started once.

import { createChannel, hasBridge, invoke, isNativeWindow, isPhoneFormFactor, listen, pickFolder, platform } from '../../shared/native';
import { localeStore } from '../../shared/locale';
import { TERMINAL_FEATURE, bridgeState, shellLink, subscribeBridgeState } from '../../shared/phone';
import { isDemoPage } from '../workspace/call';
import { emulatorSurface, loadEmulator } from '../surface/emulator';
import { rendererInfo } from '../surface/gpu';
import type { BridgeState } from './link';
import { TerminalRuntime, type NativeLink } from './runtime';

export { TerminalRuntime, type NativeLink, type TerminalInfo, type SavedRecord } from './runtime';
export type { TerminalSession, SessionStatus, Attention } from './session';
export type { TerminalSurface } from '../surface/surface';
export type { SessionEvent, SessionListener } from './events';
export { ViewLease, type TerminalView } from './lease';
export { SESSION_COLORS } from './colors';
export { LAYOUT_BOUNDS, type TerminalLayout, type TerminalStore, type StoredSession } from './store';
export { isSoftwareRenderer } from '../surface/gpu';
export { formatCost, formatCpu, formatDuration, formatMemory, formatResetTime, formatUsedPercent } from './metrics';

const pageNative: NativeLink = {
  hasBridge,
  isNative: isNativeWindow,
  invoke: (command, args) => invoke(command, args),
  listen: (event, handler) => listen(event, (payload) => handler(payload)),
  createChannel: (onmessage) => createChannel(onmessage),
};

let runtime: TerminalRuntime | null = null;

function watchPage(target: TerminalRuntime): void {
  const surfaces = () => target.getState().sessions.map((session) => session.surface);
  new MutationObserver(() => {
    for (const surface of surfaces()) surface.setTheme();
    target.emit({ type: 'theme' });
  }).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  if (!target.phone) {
    target.subscribeLayout((layout) => {
      for (const surface of surfaces()) surface.setFontSize(layout.fontSize);
    });
  }
  const watchRatio = () => {
    const query = matchMedia(`(resolution: ${devicePixelRatio}dppx)`);
    query.addEventListener(
      'change',
      () => {
        if (target.hostedId) target.fitAndResize(target.hostedId);
        watchRatio();
      },
      { once: true },
    );
  };
  watchRatio();
  window.addEventListener('focus', () => target.pageChanged());
  window.addEventListener('blur', () => target.pageChanged());
  document.addEventListener('visibilitychange', () => target.pageChanged());
}

// The phone's bridge as the runtime reads it; the desktop page has none.
const phoneBridge: BridgeState = {
  connected: () => bridgeState().status === 'connected',
  connecting: () => bridgeState().status === 'connecting',
  terminalFeature: () => bridgeState().features.includes(TERMINAL_FEATURE),
};

// Every state of the bridge reaches the runtime, and a lock of the phone app gives every terminal
// the phone holds back to the desktop.
function followPhone(target: TerminalRuntime): void {
  subscribeBridgeState((state) => target.bridgeStateChanged(state.status));
  shellLink().onLock(() => target.releaseViews());
}

// The phone's view calls this once its session list is drawn: the emulator is fetched after the
// frame that shows the list, so a terminal opened from it is drawn at once.
export function prefetchEmulator(): void {
  requestAnimationFrame(() => setTimeout(() => void loadEmulator().catch(() => {}), 0));
}

export function terminalRuntime(): TerminalRuntime {
  if (runtime) return runtime;
  const phone = isPhoneFormFactor();
  const demo = isDemoPage();
  let built: TerminalRuntime;
  built = new TerminalRuntime({
    native: pageNative,
    demo,
    phone,
    ...(phone ? { bridge: phoneBridge } : {}),
    defaultShellFlavor: () => platform().defaultShellFlavor,
    signals: { documentVisible: () => document.visibilityState !== 'hidden', windowFocused: () => document.hasFocus() },
    pickFolder: (options) => pickFolder(options),
    renderer: rendererInfo,
    surfaces: (events) => emulatorSurface(events, { fontSize: phone ? 13 : built.getLayout().fontSize }),
    // The desktop draws its terminals from the start; the phone's first screen is the list.
    ...(phone ? {} : { surfacesReady: loadEmulator }),
    demoStart: demo
      ? async (target) => {
          const { localizeDemo, startDemo } = await import('./demo');
          startDemo(target);
          localeStore.subscribe(() => localizeDemo(target));
        }
      : undefined,
  });
  runtime = built;
  watchPage(built);
  if (phone) followPhone(built);
  return built;
}
