// The system's file dialogs and opening addresses outside the page.

import { t } from '../locale';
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

// What the phone app is asked to open: addresses it hands to a browser, a mail or a phone app. A
// link in terminal output is outside input; another scheme could start anything the phone knows.
const PHONE_OPENABLE = new Set(['http:', 'https:', 'mailto:', 'tel:']);

function phoneOpenable(url: string): boolean {
  try {
    return PHONE_OPENABLE.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

export async function openExternal(url: string): Promise<void> {
  const shell = phoneShellLink();
  if (shell) {
    if (!phoneOpenable(url)) throw new Error(t('shared.shell.linkRefused'));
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
