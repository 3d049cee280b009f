// The facade of this page: the desktop window's host for the native providers, the phone's
// installed providers for the remote ones.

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
