// The system clipboard as the Terminals view uses it. In the desktop window the host reads and
// writes it; elsewhere the page's own interfaces do, and both directions can be refused there (no
// permission, no secure context, an older web view). Callers learn that as false or null.

import { hostClipboard } from '../../shared/native';

// Writes through the host, else with the clipboard interface where the page may use it, else
// through the document's copy command on a hidden text area, which works in pages that are not
// secure contexts.
export async function copyText(text: string): Promise<boolean> {
  const host = hostClipboard();
  if (host) {
    try {
      await host.writeText(text);
      return true;
    } catch {
      // The page's own ways below may still work.
    }
  }
  if (window.isSecureContext && navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      // The copy command below may still be allowed.
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  area.style.cssText = 'position:fixed;top:0;left:0;opacity:0;pointer-events:none';
  const focused = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  document.body.appendChild(area);
  try {
    area.select();
    return document.execCommand('copy');
  } catch {
    return false;
  } finally {
    area.remove();
    focused?.focus();
  }
}

// The clipboard's text; null when it holds no text or cannot be read.
export async function readClipboardText(): Promise<string | null> {
  try {
    const host = hostClipboard();
    if (host) return await host.readText();
    if (!navigator.clipboard?.readText) return null;
    return await navigator.clipboard.readText();
  } catch {
    return null;
  }
}
