// The page's development browsers: one runtime over the page's terminal sessions and the native
// side, built on first use, and the operations every entry point and the panel call.

import { invoke, isNativeWindow, listen } from '../shared/native';
import { terminalRuntime } from '../terminais/runtime';
import { copyText, readClipboardText } from '../terminais/view/clipboard';
import { BrowserRuntime, type BrowserHost } from './runtime';

export { resolveInput, SEARCH_PREFIX } from './address';
export { BrowserRuntime, BROWSER_TAB_KIND, browserTabId, stateOfSession, type BrowserHost, type BrowserSession, type BrowserState, type BrowserStatus } from './runtime';

// The page's own origin as its WebSocket names it; a page of the program's own scheme, whose
// `location.origin` reads "null" in some web views, is named by its scheme and host.
export function pageOrigin(): string {
  return location.origin && location.origin !== 'null' ? location.origin : `${location.protocol}//${location.host}`;
}

const pageHost: BrowserHost = {
  isNative: isNativeWindow,
  invoke: (command, args) => invoke(command, args),
  listen: (event, handler) => listen(event, (payload) => handler(payload)),
  origin: pageOrigin,
  copyText,
  readClipboard: readClipboardText,
  activeElement: () => document.activeElement,
};

let runtime: BrowserRuntime | null = null;

export function browserRuntime(): BrowserRuntime {
  return (runtime ??= new BrowserRuntime(terminalRuntime(), pageHost));
}
