// The desktop page's policy admits only style elements that carry the response's nonce, and no
// style attributes. The emulator breaks both: it writes its own style elements (its scroll bar,
// the row layout and the colours of its default renderer), and that renderer gives colours outside
// its palette as style attributes on the spans of a row. Several of these elements are made on
// the page's document whatever document the emulator is given, so the page's document itself is
// taught, once, to stamp the nonce on every style element it makes and to turn a style attribute
// written on a span it makes into the same declarations set through the style object, which the
// policy allows. Nothing else about element creation changes.

import { styleNonce } from '../../shared/ui/emotion';

const bridged = new WeakSet<Document>();

// One function shared by every span rather than a closure made for each: lists of thousands of
// spans (the explorer's rows) paid for every one.
function setAttributeOrStyle(this: HTMLElement, name: string, value: string): void {
  if (name.toLowerCase() === 'style') this.style.cssText = value;
  else Element.prototype.setAttribute.call(this, name, value);
}

export function bridgeEmulatorStyles(doc: Document = document): void {
  if (bridged.has(doc)) return;
  const nonce = styleNonce(doc);
  if (!nonce) return;
  bridged.add(doc);
  const create = Document.prototype.createElement;
  const createElement = function (this: Document, tag: string, options?: ElementCreationOptions): HTMLElement {
    const element = create.call(this, tag, options);
    if (element instanceof HTMLStyleElement) element.nonce = nonce;
    else if (element instanceof HTMLSpanElement) element.setAttribute = setAttributeOrStyle;
    return element;
  };
  Object.defineProperty(doc, 'createElement', { value: createElement, configurable: true, writable: true });
}
