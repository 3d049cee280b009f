// The system's file dialogs and opening addresses outside the page.

import { hostBinding } from './host';
import { normalizePath } from './paths';
import { phoneShellLink } from './remote';

export type DialogOptions = Readonly<Record<string, unknown>>;

// A cancelled dialog answers null; anything but one path counts as cancelled.
function chosenPath(answer: unknown): string | null {
  return typeof answer === 'string' ? normalizePath(answer) : null;
}

async function open(defaults: DialogOptions, options: DialogOptions): Promise<string | null> {
  const host = hostBinding();
  return host ? chosenPath(await host.dialog.open({ ...defaults, ...options })) : null;
}

export const pickFolder = (options: DialogOptions = {}) => open({ directory: true, multiple: false }, options);

export const pickFile = (options: DialogOptions = {}) => open({ directory: false, multiple: false }, options);

export async function pickSavePath(options: DialogOptions = {}): Promise<string | null> {
  const host = hostBinding();
  return host ? chosenPath(await host.dialog.save({ ...options })) : null;
}

export async function openExternal(url: string): Promise<void> {
  const shell = phoneShellLink();
  if (shell) {
    shell.post({ type: 'open-external', url });
    return;
  }
  const host = hostBinding();
  if (host) {
    await host.opener.openUrl(url);
    return;
  }
  window.open(url, '_blank', 'noopener');
}
