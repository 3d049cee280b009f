// What page modules offer to the desktop command palette. A module registers a provider while it
// is mounted; the palette asks every provider for its entries each time it opens, so the entries
// always reflect the module's state at that moment.

import type { ComponentType } from 'react';

export type PaletteIcon = ComponentType<{ fontSize?: 'inherit' | 'small' | 'medium' }>;

export interface PaletteEntry {
  id: string; // unique within one collection
  kind: string; // the group shown beside the entry
  label: string;
  hint?: string; // shown instead of the group
  shortcut?: string; // a shortcut label, as `shortcutLabel` writes it
  icon?: PaletteIcon;
  run(): void;
}

// A provider answers a list; holes in it (null, false) are left out. Anything that is not a list
// contributes nothing.
export type PaletteProvider = () => unknown;

export function createPaletteRegistry(report: (error: unknown) => void = (error) => console.error('[palette]', error)) {
  // Entries rather than the functions themselves, so one function registered twice is two
  // providers and removing one leaves the other.
  const providers: { provider: PaletteProvider }[] = [];
  return {
    register(provider: PaletteProvider): () => void {
      const entry = { provider };
      providers.push(entry);
      return () => {
        const at = providers.indexOf(entry);
        if (at >= 0) providers.splice(at, 1);
      };
    },
    // In the order the providers were registered; one that throws is skipped.
    collect(): PaletteEntry[] {
      const entries: PaletteEntry[] = [];
      for (const { provider } of [...providers]) {
        let answer: unknown;
        try {
          answer = provider();
        } catch (error) {
          report(error);
          continue;
        }
        if (!Array.isArray(answer)) continue;
        for (const item of answer) if (item) entries.push(item as PaletteEntry);
      }
      return entries;
    },
  };
}

export type PaletteRegistry = ReturnType<typeof createPaletteRegistry>;

export const paletteRegistry = createPaletteRegistry();

export const registerPaletteProvider = (provider: PaletteProvider): (() => void) => paletteRegistry.register(provider);
