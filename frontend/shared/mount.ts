// Both pages mount their UI into #root. A page without it cannot show anything, so say which
// page is broken instead of failing later inside the renderer.
export function mountPoint(doc: Document = document): HTMLElement {
  const root = doc.getElementById('root');
  if (!root) throw new Error(`the page ${doc.location?.pathname ?? ''} has no #root element to mount into`);
  return root;
}
