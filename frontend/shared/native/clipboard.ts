// The system clipboard as the desktop window's host reads and writes it: at once, without the web
// engine asking the user first. Null outside the desktop window.

import { hostBinding } from './host';

export interface HostClipboard {
  // The clipboard's text; null when it holds none.
  readText(): Promise<string | null>;
  writeText(text: string): Promise<void>;
}

export function hostClipboard(): HostClipboard | null {
  const clipboard = hostBinding()?.clipboard;
  if (!clipboard) return null;
  return {
    readText: async () => {
      const text = await clipboard.readText();
      return typeof text === 'string' ? text : null;
    },
    writeText: async (text) => {
      await clipboard.writeText(text);
    },
  };
}
