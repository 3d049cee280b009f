// The facade of this page: the desktop window's host for the native providers, the phone's
// installed providers for the remote ones.

import { loadCarried } from './carried';
import { createFacade, type CommandArgs, type Providers } from './facade';
import { isNativeWindow, requireHost } from './host';
import { remoteProviders } from './remote';

const providers: Providers = {
  ...remoteProviders,
  isNative: isNativeWindow,
  invokeNative: (command: string, args: CommandArgs | undefined) => requireHost().invoke(command, args),
  listenNative: (event, handler) => requireHost().listen(event, (record) => handler(record.payload, record)),
  createNativeChannel: (onmessage) => requireHost().createChannel(onmessage),
};

export const facade = createFacade(providers);
export const { hasBridge, invoke, listen, createChannel } = facade;

// The desktop window says once which commands this build does not carry; elsewhere nothing is
// known missing.
export function loadCarriedCommands(): Promise<void> {
  return isNativeWindow() ? loadCarried(() => invoke('app_commands')) : Promise.resolve();
}
