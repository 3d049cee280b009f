// The band of the screen the phone's on-screen keyboard leaves visible, read from the visual
// viewport: the page pins itself to it so the composer and the terminal stay above the keyboard.

import { useSyncExternalStore } from 'react';

export interface KeyboardInset {
  top: number;
  height: number;
}

export interface ViewportReading {
  height: number;
  offsetTop: number;
  scale: number;
}

// Less than this between the window and the visible band is a browser bar, not a keyboard.
export const KEYBOARD_MIN_PX = 80;
// Above this the user has zoomed, and the band says nothing about a keyboard.
const ZOOMED_SCALE = 1.01;

export function keyboardInset(viewport: ViewportReading, innerHeight: number): KeyboardInset | null {
  if (!Number.isFinite(viewport.height) || !Number.isFinite(innerHeight)) return null;
  if (viewport.scale > ZOOMED_SCALE) return null;
  if (innerHeight - viewport.height < KEYBOARD_MIN_PX) return null;
  return { top: Math.max(0, Math.round(viewport.offsetTop)), height: Math.round(viewport.height) };
}

let current: KeyboardInset | null = null;
const listeners = new Set<() => void>();
let watching = false;

function read(): void {
  const viewport = window.visualViewport;
  const next = viewport ? keyboardInset(viewport, window.innerHeight) : null;
  // Equal readings change nothing, so a scroll of the viewport does not redraw the page.
  if (next?.top === current?.top && next?.height === current?.height) return;
  current = next;
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  if (!watching && typeof window !== 'undefined' && window.visualViewport) {
    watching = true;
    window.visualViewport.addEventListener('resize', read);
    window.visualViewport.addEventListener('scroll', read);
    read();
  }
  return () => {
    listeners.delete(listener);
  };
}

export function useKeyboardInset(): KeyboardInset | null {
  return useSyncExternalStore(subscribe, () => current, () => null);
}
