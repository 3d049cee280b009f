// The object the page sees as window.__QUENDA_HOST__: calls, events and channels, and the
// framework operations built on them. Everything in it is frozen; nothing in it holds the token.

import type { ChannelHandler, ChannelTable, HostChannel } from './channels';
import type { EventHandler, EventTable } from './events';

export type Invoke = (cmd: string, args?: unknown) => Promise<unknown>;

export interface AppIdentity {
  label: string;
  version: string;
  name: string;
  identifier: string;
}

export type DialogKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title?: string;
  kind?: DialogKind;
  okLabel?: string;
}

export interface QuestionOptions {
  title?: string;
  kind?: DialogKind;
}

export interface NotificationOptions {
  title: string;
  body?: string;
}

type Unlisten = () => void;

function deepFreeze<T extends object>(value: T): T {
  for (const member of Object.values(value)) {
    if (typeof member === 'object' && member !== null && !Object.isFrozen(member)) deepFreeze(member);
  }
  return Object.freeze(value);
}

export function buildHostApi(invoke: Invoke, events: EventTable, channels: ChannelTable, identity: AppIdentity) {
  const listen = (event: string, handler: EventHandler): Promise<Unlisten> => {
    if (typeof event !== 'string' || typeof handler !== 'function') {
      return Promise.reject(new TypeError('listen needs an event name and a handler function'));
    }
    return Promise.resolve(events.listen(event, handler));
  };

  const question = (buttons: 'OkCancel' | 'YesNo') => async (text: string, options: QuestionOptions = {}) =>
    (await invoke('plugin:dialog|message', { message: text, title: options.title, kind: options.kind, buttons })) ===
    true;

  return deepFreeze({
    invoke,
    listen,
    createChannel: (onmessage?: ChannelHandler | null): HostChannel => channels.create(onmessage),
    window: {
      label: identity.label,
      minimize: () => invoke('plugin:window|minimize'),
      toggleMaximize: () => invoke('plugin:window|internal_toggle_maximize'),
      close: () => invoke('plugin:window|close'),
      isMaximized: () => invoke('plugin:window|is_maximized'),
      isFullscreen: () => invoke('plugin:window|is_fullscreen'),
      isFocused: () => invoke('plugin:window|is_focused'),
      setTheme: (theme: 'light' | 'dark' | null) => invoke('plugin:window|set_theme', { theme: theme ?? null }),
      startDragging: () => invoke('plugin:window|start_dragging'),
      onResized: (handler: EventHandler) => listen('host://resize', handler),
      // {focused}: the window got or lost the keyboard (lost too when it is minimised or hidden).
      onFocusChanged: (handler: EventHandler) => listen('host://focus', handler),
    },
    webview: {
      onDragDropEvent: (handler: EventHandler) => listen('host://drag-drop', handler),
    },
    dialog: {
      open: (options: Record<string, unknown> = {}) => invoke('plugin:dialog|open', { options }),
      save: (options: Record<string, unknown> = {}) => invoke('plugin:dialog|save', { options }),
      message: (text: string, options: MessageOptions = {}) =>
        invoke('plugin:dialog|message', {
          message: text,
          title: options.title,
          kind: options.kind,
          okLabel: options.okLabel,
        }),
      ask: question('YesNo'),
      confirm: question('OkCancel'),
    },
    opener: {
      openUrl: (url: string) => invoke('plugin:opener|open_url', { url }),
      revealItemInDir: (path: string) => invoke('plugin:opener|reveal_item_in_dir', { path }),
    },
    process: {
      relaunch: () => invoke('plugin:process|restart'),
    },
    // The system clipboard's text; reading answers null when it holds none.
    clipboard: {
      readText: () => invoke('plugin:clipboard|read_text'),
      writeText: (text: string) => invoke('plugin:clipboard|write_text', { text }),
    },
    app: {
      getVersion: () => Promise.resolve(identity.version),
      getName: () => Promise.resolve(identity.name),
      getIdentifier: () => Promise.resolve(identity.identifier),
    },
    notification: {
      isPermissionGranted: () => invoke('plugin:notification|is_permission_granted'),
      requestPermission: () => invoke('plugin:notification|request_permission'),
      sendNotification: (options: NotificationOptions) =>
        invoke('plugin:notification|notify', { options: { title: options.title, body: options.body } }),
    },
    // `check` answers the newer version the feed announces, or null; `downloadAndInstall` then
    // fetches, verifies and installs it, telling its progress to `onEvent` ({event: "Started",
    // data: {contentLength?}}, {event: "Progress", data: {chunkLength}}, {event: "Finished"}).
    updater: {
      check: () => invoke('plugin:updater|check'),
      // The channel stays open: its last messages travel apart from the answer and may follow it.
      downloadAndInstall: (onEvent: ChannelHandler) =>
        invoke('plugin:updater|download_and_install', { onEvent: channels.create(onEvent) }),
    },
  });
}

export type HostApi = ReturnType<typeof buildHostApi>;
