// The phone page's side of the facade. The bridge client and the phone app's shell link install
// their providers here when the phone page starts; until then (and always on the desktop page)
// there is no bridge target, so nothing is ever sent remotely.

import type { ChannelHandler, CommandArgs, EventHandler, PageChannel, Unlisten } from './facade';

export interface RemoteProviders {
  // True while the bridge client has a target.
  isRemoteConfigured(): boolean;
  // The phone permission gate; rejects when the command may not run from the phone.
  authorizeRemote(command: string, args: CommandArgs | undefined): Promise<void>;
  // Sends a call frame and resolves with its result.
  invokeRemote(command: string, args: CommandArgs | undefined): Promise<unknown>;
  // Registers a handler for event frames.
  listenRemote(event: string, handler: EventHandler): Unlisten | Promise<Unlisten>;
  // A channel that travels in arguments as {"__channel__": id}.
  createRemoteChannel(onmessage: ChannelHandler): PageChannel;
}

// The native phone app that hosts the phone page, reached through its message port.
export interface PhoneShellLink {
  post(message: Readonly<Record<string, unknown>>): void;
}

const noBridge = (): Promise<never> => Promise.reject(new Error('the phone bridge has no target'));

const NO_REMOTE: RemoteProviders = {
  isRemoteConfigured: () => false,
  authorizeRemote: noBridge,
  invokeRemote: noBridge,
  listenRemote: () => () => {},
  createRemoteChannel: () => {
    throw new Error('the phone bridge has no target');
  },
};

let remote: RemoteProviders = NO_REMOTE;
let shellLink: PhoneShellLink | null = null;

export function installRemoteProviders(providers: RemoteProviders): void {
  remote = providers;
}

export function installPhoneShellLink(link: PhoneShellLink | null): void {
  shellLink = link;
}

export function phoneShellLink(): PhoneShellLink | null {
  return shellLink;
}

// Reads the installed providers at each call, so a facade built at load sees a later install.
export const remoteProviders: RemoteProviders = {
  isRemoteConfigured: () => remote.isRemoteConfigured(),
  authorizeRemote: (command, args) => remote.authorizeRemote(command, args),
  invokeRemote: (command, args) => remote.invokeRemote(command, args),
  listenRemote: (event, handler) => remote.listenRemote(event, handler),
  createRemoteChannel: (onmessage) => remote.createRemoteChannel(onmessage),
};
