// Which link clicks leave the page for the system's handler. The window never navigates away from
// its own page, so a link meant to open elsewhere (a new-window target, or a Ctrl/Shift click) goes
// to the opener when its scheme is one the opener accepts; anything else is left to the page.

export interface LinkClick {
  href: string; // the link's absolute address
  target: string; // the link's target attribute, "" when absent
  button: number;
  metaKey: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
}

const OPENER_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

// The address to hand to the opener, or null when the click stays with the page.
export function externalLinkAddress(click: LinkClick): string | null {
  if (click.button !== 0 || click.metaKey || click.altKey) return null;
  const newWindow = click.target.trim().toLowerCase() === '_blank';
  if (!newWindow && !click.ctrlKey && !click.shiftKey) return null;
  let url: URL;
  try {
    url = new URL(click.href);
  } catch {
    return null;
  }
  return OPENER_SCHEMES.has(url.protocol) ? url.href : null;
}
