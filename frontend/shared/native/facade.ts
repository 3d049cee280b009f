// The one way page modules reach the native side: `invoke`, `listen` and `createChannel`, the same
// on both pages. The facade is built from providers given by name; the desktop window fills the
// native ones, the phone page the remote ones, and a plain browser has neither.

import { localizeNotCarried } from './carried';
import { localizeBridgeError } from './errors';

export type Unlisten = () => void;

export interface EventRecord {
  event: string;
  payload: unknown;
  id?: number;
}

export type EventHandler = (payload: unknown, record: EventRecord) => void;
export type ChannelHandler = (message: unknown) => void;

// What goes into a command's arguments as an output channel (`onOutput` of pty_spawn, say).
export interface PageChannel {
  onmessage: ChannelHandler | null | undefined;
  // Hands an acknowledgement of consumed bytes straight to the native side where the channel can
  // (the desktop window's); false, or absent, where it cannot.
  acknowledge?(bytes: number): boolean;
}

export type CommandArgs = Readonly<Record<string, unknown>> | ArrayBufferView | ArrayBuffer;

export interface Providers {
  isNative(): boolean;
  isRemoteConfigured(): boolean;
  authorizeRemote(command: string, args: CommandArgs | undefined): Promise<void>;
  invokeRemote(command: string, args: CommandArgs | undefined): Promise<unknown>;
  invokeNative(command: string, args: CommandArgs | undefined): Promise<unknown>;
  listenRemote(event: string, handler: EventHandler): Unlisten | Promise<Unlisten>;
  listenNative(event: string, handler: EventHandler): Promise<Unlisten>;
  createRemoteChannel(onmessage: ChannelHandler): PageChannel;
  createNativeChannel(onmessage: ChannelHandler): PageChannel | Promise<PageChannel>;
}

export interface Facade {
  hasBridge(): boolean;
  invoke<T = unknown>(command: string, args?: CommandArgs): Promise<T>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  createChannel(onmessage: ChannelHandler): Promise<PageChannel | null>;
}

const noop: Unlisten = () => {};

export function createFacade(providers: Providers): Facade {
  async function send(command: string, args: CommandArgs | undefined): Promise<unknown> {
    if (providers.isNative()) return providers.invokeNative(command, args);
    if (providers.isRemoteConfigured()) {
      // The phone's permission gate may refuse before anything is sent.
      await providers.authorizeRemote(command, args);
      return providers.invokeRemote(command, args);
    }
    return undefined;
  }

  return {
    hasBridge: () => providers.isNative() || providers.isRemoteConfigured(),
    invoke: <T>(command: string, args?: CommandArgs) =>
      send(command, args).then(
        (value) => value as T,
        (error: unknown) => Promise.reject(localizeBridgeError(localizeNotCarried(error))),
      ),
    async listen(event, handler) {
      if (providers.isNative()) return providers.listenNative(event, handler);
      if (providers.isRemoteConfigured()) return providers.listenRemote(event, handler);
      return noop;
    },
    async createChannel(onmessage) {
      if (providers.isNative()) return providers.createNativeChannel(onmessage);
      if (providers.isRemoteConfigured()) return providers.createRemoteChannel(onmessage);
      return null;
    },
  };
}
