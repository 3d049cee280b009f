// The page elements the self-test finds, by the classes and labels their owners give them.

import type { TerminalSession } from '../../terminais/runtime';

export const ROW_MARKER = '.terminais-ghost';

export function treeRow(name: string): HTMLElement | null {
  for (const row of document.querySelectorAll<HTMLElement>('.terminais-tree .terminais-row')) {
    if (row.querySelector('.terminais-row__name')?.textContent === name) return row;
  }
  return null;
}

export function screenElement(session: TerminalSession | null): Element | null {
  const element = session?.surface.element;
  if (!element?.closest('.terminais-terminal__host')) return null;
  return element.querySelector('.xterm-screen');
}

export function buttonLabelled(scope: ParentNode, label: string): HTMLElement | null {
  for (const button of scope.querySelectorAll<HTMLElement>('button, [role=button]')) {
    if (button.getAttribute('aria-label') === label || button.textContent?.trim() === label) return button;
  }
  return null;
}

export function navItem(label: string): HTMLElement | null {
  for (const item of document.querySelectorAll<HTMLElement>('.mac-nav-item')) {
    if (item.querySelector('.mac-nav-item__label')?.textContent?.trim() === label || item.textContent?.trim() === label) return item;
  }
  return null;
}

export const hasFields = (scope: ParentNode): boolean => scope.querySelector('input, select, textarea') !== null;

export function shown(element: Element): boolean {
  const box = element.getBoundingClientRect();
  const style = getComputedStyle(element);
  return box.width > 0 && box.height > 0 && style.visibility !== 'hidden' && style.display !== 'none';
}
