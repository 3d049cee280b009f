// The phone page's link to the desktop and to the app that hosts it: one bridge client and one
// shell link per page, made on first use, and the start that puts them under the call layer.

import { t } from '../locale';
import { installPhoneShellLink, installRemoteProviders, isNativeWindow, openExternal } from '../native';
import { BridgeClient, installPageLifecycle, type BridgeState, type BridgeTarget, type SocketLike } from './bridge';
import { SensitiveGate } from './gate';
import { ShellLink } from './shell';

export { BridgeClient, BridgeClientError, bridgeUrlFromLocation, DISABLED_STATE, type BridgeState, type BridgeStatus, type BridgeTarget, type RemoteChannel } from './bridge';
export { SensitiveGate, phoneCommandLevels, type CommandLevel } from './gate';
export { ShellLink, SHELL_PORT_GLOBAL, type ShellTheme, type ApprovalLevel } from './shell';

// The feature of a desktop that lets phones size and type into its terminals.
export const TERMINAL_FEATURE = 'terminal-mobile-v1';

let client: BridgeClient | null = null;
let shell: ShellLink | null = null;

export function bridgeClient(): BridgeClient {
  return (client ??= new BridgeClient({ createSocket: (url) => new WebSocket(url) as unknown as SocketLike }));
}

export function shellLink(): ShellLink {
  return (shell ??= new ShellLink({ window: window as unknown as Record<string, unknown>, isDesktopWindow: isNativeWindow }));
}

export const bridgeState = (): BridgeState => bridgeClient().state;
export const subscribeBridgeState = (listener: (state: BridgeState) => void): (() => void) => bridgeClient().subscribe(listener);
export const inPhoneShell = (): boolean => shellLink().inPhoneShell();

export function connectBridge(target: BridgeTarget): void {
  bridgeClient().connect(target);
}

export function disconnectBridge(): void {
  bridgeClient().disconnect();
}

let started = false;

// Puts the bridge client and the permission gate under the call layer, installs the receiver the
// app calls and the page lifecycle; once per page, before the bridge connects.
export function startPhoneRemote(): void {
  if (started) return;
  started = true;
  const bridge = bridgeClient();
  const link = shellLink();
  link.install();
  const gate = new SensitiveGate({
    requireSensitive: (level, reason) => link.requireSensitive(level, reason),
    onLock: (listener) => link.onLock(listener),
  });
  bridge.subscribe((state) => {
    if (state.status !== 'connected') gate.reset();
  });
  installRemoteProviders({
    isRemoteConfigured: () => bridge.isConfigured(),
    authorizeRemote: (command, args) => gate.authorize(command, args),
    invokeRemote: (command, args) => bridge.invoke(command, args),
    listenRemote: (event, handler) => bridge.listen(event, (payload, record) => handler(payload, record)),
    createRemoteChannel: (onmessage) => bridge.createChannel(onmessage),
  });
  if (link.inPhoneShell()) installPhoneShellLink({ post: (message) => link.post(message) });
  installPageLifecycle(bridge, {
    addEventListener: (type, listener) => window.addEventListener(type, (event) => listener(event as PageTransitionEvent)),
    document,
    now: () => Date.now(),
  });
}

// Opens an address outside the page. Inside the phone app this is an action the user approves
// first, whether the link sat on the page or in a terminal's output.
export async function openOutsideLink(url: string): Promise<void> {
  if (!isNativeWindow() && shellLink().inPhoneShell()) await shellLink().requireSensitive('action', t('action.openExternal'));
  await openExternal(url);
}
