// The hidden element that holds every terminal while it is not shown, so a terminal keeps its
// screen and scrollback between showings without drawing.

let parking: HTMLElement | null = null;

export function parkingElement(doc: Document = document): HTMLElement {
  if (parking && parking.isConnected) return parking;
  parking = doc.createElement('div');
  parking.className = 'terminais-parking';
  parking.setAttribute('aria-hidden', 'true');
  // Out of sight but laid out, so a parked terminal can still measure its cells. Set through the
  // style object, which the page's policy allows (unlike a style attribute in markup).
  Object.assign(parking.style, {
    position: 'fixed',
    left: '-10000px',
    top: '0',
    width: '1000px',
    height: '600px',
    overflow: 'hidden',
    visibility: 'hidden',
    pointerEvents: 'none',
  });
  doc.body.appendChild(parking);
  return parking;
}
