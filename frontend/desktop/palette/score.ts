// How well a palette entry answers what was typed. Texts are compared folded: decomposed, their
// combining accents removed and lower-cased, so "acao" finds "Ação".

export function foldText(text: string): string {
  return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

export interface Scored {
  label: string;
  kind: string;
}

// Every character of the query, in order, each after the one before.
function inOrder(text: string, query: string): boolean {
  let from = 0;
  for (const char of query) {
    const at = text.indexOf(char, from);
    if (at < 0) return false;
    from = at + char.length;
  }
  return true;
}

// 0 hides the entry.
export function paletteScore(entry: Scored, input: string): number {
  const query = foldText(input).trim();
  if (query === '') return 1;
  const label = foldText(entry.label);
  if (label.startsWith(query)) return 100;
  if (label.includes(query)) return 60;
  if (foldText(entry.kind).includes(query)) return 30;
  if (inOrder(label, query)) return 10;
  return 0;
}

// The entries that match, best first; entries of equal score keep their order.
export function rankPaletteEntries<T extends Scored>(entries: readonly T[], input: string): T[] {
  return entries
    .map((entry, index) => ({ entry, index, score: paletteScore(entry, input) }))
    .filter(({ score }) => score > 0)
    .sort((a, b) => b.score - a.score || a.index - b.index)
    .map(({ entry }) => entry);
}
