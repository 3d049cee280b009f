// A name search that follows its query: `fs_find` a while after the last change (the empty query
// included), and only the answer to the latest request is kept, whatever order the answers come in.

import { useEffect, useRef, useState } from 'react';
import { FilesApi, messageOf } from '../workspace';
import { readFind, type FindItem } from '../workspace/answers';

export interface FindState {
  items: FindItem[];
  truncated: boolean;
  error: string | null;
  // The query these items answer; null before the first answer.
  query: string | null;
}

export const NOT_ANSWERED: FindState = { items: [], truncated: false, error: null, query: null };

// The search itself, for a field that keeps its query: `ask` on every change, `land` gets the
// answer to the latest one. Nothing asked before `dispose` lands after it.
export class SequencedFind {
  private sequence = 0;
  private timer: number | null = null;

  constructor(
    private readonly root: string,
    private readonly delayMs: number,
    private readonly limit: number,
    private readonly land: (state: FindState) => void,
  ) {}

  ask(query: string): void {
    const asked = ++this.sequence;
    if (this.timer !== null) window.clearTimeout(this.timer);
    this.timer = window.setTimeout(() => {
      this.timer = null;
      FilesApi.find(this.root, query, this.limit).then(
        (answer) => {
          if (asked !== this.sequence) return;
          const found = readFind(answer);
          this.land({ items: found.items, truncated: found.truncated, error: null, query });
        },
        (error: unknown) => {
          if (asked === this.sequence) this.land({ ...NOT_ANSWERED, error: messageOf(error), query });
        },
      );
    }, this.delayMs);
  }

  dispose(): void {
    this.sequence++;
    if (this.timer !== null) window.clearTimeout(this.timer);
    this.timer = null;
  }
}

// The search for a query a view holds in its state.
export function useSequencedFind(root: string, query: string, delayMs: number, limit: number): FindState {
  const [state, setState] = useState<FindState>(NOT_ANSWERED);
  const search = useRef<SequencedFind | null>(null);
  useEffect(() => {
    const find = new SequencedFind(root, delayMs, limit, setState);
    search.current = find;
    return () => find.dispose();
  }, [root, delayMs, limit]);
  useEffect(() => search.current?.ask(query), [query, root, delayMs, limit]);
  return state;
}
