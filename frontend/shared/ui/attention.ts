// Whether a person can be looking at the page: the page shown and its window holding the keyboard.
// While nobody can, the document element carries `data-window="away"`, under which the style sheet
// holds every animation where it is, and the terminal's cursor stops blinking. In the desktop
// window the window's own word on its focus decides; elsewhere the page's focus events do.

import { onWindowFocusChange } from '../native';

type Listener = (attended: boolean) => void;

const listeners = new Set<Listener>();
let attended = true;
let stop: (() => void) | null = null;

export function isWindowAttended(): boolean {
  return attended;
}

// Calls `listener` on every change from now on; the returned function stops that.
export function onWindowAttention(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function settle(next: boolean): void {
  if (next === attended) return;
  attended = next;
  if (next) delete document.documentElement.dataset.window;
  else document.documentElement.dataset.window = 'away';
  for (const listener of [...listeners]) {
    try {
      listener(next);
    } catch (error) {
      console.error('[attention]', error);
    }
  }
}

// Starts following the page's visibility and the window's focus; once per page (a second call
// does nothing). The returned function stops it and marks the page attended again.
export function watchWindowAttention(): () => void {
  if (stop) return stop;
  let windowFocused: boolean | null = null;
  // A frame inside the page (a preview) taking the keyboard blurs the page's window, yet
  // `hasFocus` holds once the frame has it: the window as a whole keeps the keyboard.
  const update = () => settle(document.visibilityState !== 'hidden' && (windowFocused ?? document.hasFocus()));
  const updateSoon = () => setTimeout(update, 0);
  const stopWindow = onWindowFocusChange((focused) => {
    windowFocused = focused;
    update();
  });
  window.addEventListener('focus', update);
  window.addEventListener('blur', updateSoon);
  document.addEventListener('visibilitychange', update);
  update();
  const stopped = () => {
    stopWindow();
    window.removeEventListener('focus', update);
    window.removeEventListener('blur', updateSoon);
    document.removeEventListener('visibilitychange', update);
    stop = null;
    settle(true);
  };
  stop = stopped;
  return stopped;
}
