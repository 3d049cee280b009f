// The mouse, wheel and keys of the browser panel's canvas as DevTools input events for the active
// page, with the browser's own shortcuts (address, reload, history, clipboard, select all) and the
// keys that belong to the application left to it.

export const MOUSE_MOVE_MS = 16;

export interface InputTarget {
  send(method: string, params: Record<string, unknown>): Promise<unknown>;
  toPageCoords(event: { clientX: number; clientY: number }): { x: number; y: number };
  focusUrl(): void;
  back(): void;
  forward(): void;
  reload(ignoreCache: boolean): void;
  stopLoading(): void;
  copyText(text: string): Promise<boolean>;
  readClipboard(): Promise<string | null>;
}

// The part of a canvas element the binding listens on.
export interface InputCanvas {
  addEventListener(type: string, listener: (event: Event) => void, options?: AddEventListenerOptions): void;
  removeEventListener(type: string, listener: (event: Event) => void, options?: EventListenerOptions): void;
  focus(): void;
}

interface Modifiers {
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

interface KeyEventLike extends Event, Modifiers {
  key: string;
  code: string;
  repeat: boolean;
}

interface MouseEventLike extends Event, Modifiers {
  clientX: number;
  clientY: number;
  button: number;
  buttons: number;
  detail: number;
}

interface WheelEventLike extends MouseEventLike {
  deltaX: number;
  deltaY: number;
}

const NAMED_KEY_CODES: Readonly<Record<string, number>> = {
  Backspace: 8,
  Tab: 9,
  Enter: 13,
  Escape: 27,
  ' ': 32,
  PageUp: 33,
  PageDown: 34,
  End: 35,
  Home: 36,
  ArrowLeft: 37,
  ArrowUp: 38,
  ArrowRight: 39,
  ArrowDown: 40,
  Delete: 46,
  ...Object.fromEntries(Array.from({ length: 12 }, (_, index) => [`F${index + 1}`, 112 + index])),
};

// The Windows virtual key code DevTools expects for a key.
export function keyCodeOf(key: string): number {
  const named = NAMED_KEY_CODES[key];
  if (named !== undefined) return named;
  return [...key].length === 1 ? key.toUpperCase().charCodeAt(0) : 0;
}

export function modifierBits(event: Modifiers): number {
  return (event.altKey ? 1 : 0) | (event.ctrlKey ? 2 : 0) | (event.metaKey ? 4 : 0) | (event.shiftKey ? 8 : 0);
}

export function buttonName(button: number): 'left' | 'middle' | 'right' | 'none' {
  return button === 0 ? 'left' : button === 1 ? 'middle' : button === 2 ? 'right' : 'none';
}

// The key as a shortcut names it, whatever Shift or the layout made of it: "A", "[", "=", "0".
const CODE_NAMES: Readonly<Record<string, string>> = { BracketLeft: '[', BracketRight: ']', Equal: '=', Minus: '-' };
function shortcutKeys(event: KeyEventLike): Set<string> {
  const names = new Set<string>();
  if ([...event.key].length === 1) names.add(event.key.toUpperCase());
  if (/^Key[A-Z]$/.test(event.code)) names.add(event.code.slice(3));
  else if (/^Digit[0-9]$/.test(event.code)) names.add(event.code.slice(5));
  else if (CODE_NAMES[event.code]) names.add(CODE_NAMES[event.code]!);
  return names;
}

const LEFT_WITH_SHIFT = ['B', 'J', 'E', '[', ']', 'W'];
const LEFT_WITHOUT_SHIFT = ['W', 'T', 'N', 'P', 'K', 'F', '=', '+', '-', '0'];
const KEY_UP_LEFT = ['C', 'X', 'V', 'A', 'L', 'R', '[', ']', 'W', 'T', 'N', 'P', 'F', 'K', 'B', 'J', 'E', '=', '+', '-', '0'];

// What the page answers for "the selection": the selected part of a focused field, else the
// document's selection.
export const SELECTION_EXPRESSION = `(() => {
  const field = document.activeElement;
  if (field && (field.tagName === 'INPUT' || field.tagName === 'TEXTAREA')) {
    try {
      const { selectionStart: start, selectionEnd: end } = field;
      if (typeof start === 'number' && typeof end === 'number' && end > start) return field.value.slice(start, end);
    } catch (error) {}
  }
  const selection = document.getSelection();
  return selection ? selection.toString() : '';
})()`;

export function bindBrowserInput(canvas: InputCanvas, target: InputTarget): () => void {
  const send = (method: string, params: Record<string, unknown>) => {
    target.send(method, params).catch(() => {});
  };
  const key = (params: Record<string, unknown>) => target.send('Input.dispatchKeyEvent', params);

  const mouse = (type: string, event: MouseEventLike, extra: Record<string, unknown>) => {
    const { x, y } = target.toPageCoords(event);
    send('Input.dispatchMouseEvent', { type, x, y, modifiers: modifierBits(event), ...extra });
  };

  let lastMoveAt = Number.NEGATIVE_INFINITY;
  let heldMove: MouseEventLike | null = null;
  let moveTimer: ReturnType<typeof setTimeout> | null = null;
  const sendMove = (event: MouseEventLike) => {
    lastMoveAt = Date.now();
    mouse('mouseMoved', event, { button: 'none', buttons: event.buttons });
  };

  const selection = async (): Promise<string> => {
    try {
      const answer = (await target.send('Runtime.evaluate', { expression: SELECTION_EXPRESSION, returnByValue: true })) as { result?: { value?: unknown } };
      return typeof answer?.result?.value === 'string' ? answer.result.value : '';
    } catch {
      return '';
    }
  };
  const copySelection = async (): Promise<boolean> => {
    const text = await selection();
    return text !== '' && (await target.copyText(text));
  };
  const selectAll = async () => {
    try {
      await key({ type: 'keyDown', key: 'a', code: 'KeyA', keyCode: 65, windowsVirtualKeyCode: 65, commands: ['selectAll'] });
      await key({ type: 'keyUp', key: 'a', code: 'KeyA', keyCode: 65, windowsVirtualKeyCode: 65 });
    } catch {
      send('Runtime.evaluate', { expression: "document.execCommand('selectAll')", userGesture: true });
    }
  };
  const deleteSelection = () => {
    send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Delete', code: 'Delete', keyCode: 46, windowsVirtualKeyCode: 46 });
    send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Delete', code: 'Delete', keyCode: 46, windowsVirtualKeyCode: 46 });
  };

  // A browser shortcut the binding handles itself, or null for a key that is not one.
  const shortcut = (event: KeyEventLike): (() => void) | null => {
    const names = shortcutKeys(event);
    const is = (name: string) => names.has(name);
    if (is('L')) return () => target.focusUrl();
    if (is('R')) return () => target.reload(event.shiftKey);
    if (is('[')) return () => target.back();
    if (is(']')) return () => target.forward();
    if (is('C')) return () => void copySelection();
    if (is('X'))
      return () =>
        void copySelection().then((copied) => {
          if (copied) deleteSelection();
        });
    if (is('V'))
      return () =>
        void target.readClipboard().then((text) => {
          if (text) send('Input.insertText', { text });
        });
    if (is('A')) return () => void selectAll();
    return null;
  };

  const keydown = (raw: Event) => {
    const event = raw as KeyEventLike;
    const withMod = event.ctrlKey || event.metaKey;
    if (withMod) {
      const names = shortcutKeys(event);
      const any = (list: readonly string[]) => list.some((name) => names.has(name));
      if (event.shiftKey && any(LEFT_WITH_SHIFT)) return;
      const handled = shortcut(event);
      if (handled) {
        event.preventDefault();
        event.stopPropagation();
        handled();
        return;
      }
      if (!event.shiftKey && any(LEFT_WITHOUT_SHIFT)) return;
    } else if (event.key === 'Escape') target.stopLoading();
    event.preventDefault();
    event.stopPropagation();
    const modifiers = modifierBits(event);
    const keyCode = keyCodeOf(event.key);
    const base = { key: event.key, code: event.code, keyCode, windowsVirtualKeyCode: keyCode, modifiers, autoRepeat: event.repeat };
    if (!withMod && [...event.key].length === 1) {
      send('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...base });
      send('Input.dispatchKeyEvent', { type: 'char', key: event.key, code: event.code, text: event.key, unmodifiedText: event.key, keyCode: 0, modifiers: 0 });
    } else if (event.key === 'Enter') {
      send('Input.dispatchKeyEvent', { type: 'keyDown', ...base, code: event.code || 'Enter', keyCode: 13, windowsVirtualKeyCode: 13, text: '\r', unmodifiedText: '\r' });
    } else {
      send('Input.dispatchKeyEvent', { type: 'keyDown', ...base });
    }
  };

  const keyup = (raw: Event) => {
    const event = raw as KeyEventLike;
    if ((event.ctrlKey || event.metaKey) && KEY_UP_LEFT.some((name) => shortcutKeys(event).has(name))) return;
    event.preventDefault();
    event.stopPropagation();
    const keyCode = keyCodeOf(event.key);
    send('Input.dispatchKeyEvent', { type: 'keyUp', key: event.key, code: event.code, keyCode, windowsVirtualKeyCode: keyCode, modifiers: modifierBits(event) });
  };

  const mousedown = (raw: Event) => {
    const event = raw as MouseEventLike;
    canvas.focus();
    mouse('mousePressed', event, { button: buttonName(event.button), buttons: event.buttons, clickCount: Math.min(3, event.detail || 1) });
  };
  const mouseup = (raw: Event) => {
    const event = raw as MouseEventLike;
    mouse('mouseReleased', event, { button: buttonName(event.button), buttons: event.buttons, clickCount: Math.min(3, event.detail || 1) });
  };
  // One move per 16 ms; the newest of those that came sooner goes at the end of the interval, so
  // the page sees where the pointer stopped.
  const mousemove = (raw: Event) => {
    const event = raw as MouseEventLike;
    const wait = lastMoveAt + MOUSE_MOVE_MS - Date.now();
    if (wait <= 0 && moveTimer === null) {
      sendMove(event);
      return;
    }
    heldMove = event;
    moveTimer ??= setTimeout(
      () => {
        moveTimer = null;
        const held = heldMove;
        heldMove = null;
        if (held) sendMove(held);
      },
      Math.max(0, wait),
    );
  };
  const wheel = (raw: Event) => {
    const event = raw as WheelEventLike;
    event.preventDefault();
    mouse('mouseWheel', event, { button: 'none', deltaX: event.deltaX, deltaY: event.deltaY });
  };
  const contextmenu = (event: Event) => event.preventDefault();

  const listeners: [string, (event: Event) => void, AddEventListenerOptions?][] = [
    ['mousedown', mousedown],
    ['mouseup', mouseup],
    ['mousemove', mousemove],
    ['wheel', wheel, { passive: false }],
    ['contextmenu', contextmenu],
    ['keydown', keydown],
    ['keyup', keyup],
  ];
  for (const [type, listener, options] of listeners) canvas.addEventListener(type, listener, options);
  return () => {
    for (const [type, listener] of listeners) canvas.removeEventListener(type, listener);
    if (moveTimer !== null) clearTimeout(moveTimer);
    moveTimer = null;
    heldMove = null;
  };
}
