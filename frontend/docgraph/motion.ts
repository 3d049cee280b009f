// Motion on the graph and around it: whether the page asks for none, and the short entrance of a
// panel part.

const ENTRANCE_MS = 180;
const ENTRANCE_EASING = 'cubic-bezier(.2,.7,.2,1)';

// Reduced motion: no window, the page switched motion off, or the system asks for it.
export function prefersReducedMotion(): boolean {
  if (typeof window === 'undefined') return true;
  if (document.documentElement.dataset.motion === 'none') return true;
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// Brings an element in from transparent and slightly displaced; nothing under reduced motion or
// where elements cannot animate.
export function animateEntrance(element: Element | null, { x = 0, y = 6 }: { x?: number; y?: number } = {}): void {
  if (!element || prefersReducedMotion() || typeof (element as HTMLElement).animate !== 'function') return;
  (element as HTMLElement).animate(
    [
      { opacity: 0, transform: `translate(${x}px, ${y}px)` },
      { opacity: 1, transform: 'translate(0, 0)' },
    ],
    { duration: ENTRANCE_MS, easing: ENTRANCE_EASING },
  );
}
