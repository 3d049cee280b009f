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

const EMPTY: FindState = { items: [], truncated: false, error: null, query: null };

export function useSequencedFind(root: string, query: string, delayMs: number, limit: number): FindState {
  const [state, setState] = useState<FindState>(EMPTY);
  const sequence = useRef(0);
  useEffect(() => {
    const asked = ++sequence.current;
    const timer = window.setTimeout(() => {
      FilesApi.find(root, query, limit).then(
        (answer) => {
          if (asked !== sequence.current) return;
          const found = readFind(answer);
          setState({ items: found.items, truncated: found.truncated, error: null, query });
        },
        (error: unknown) => {
          if (asked === sequence.current) setState({ ...EMPTY, error: messageOf(error), query });
        },
      );
    }, delayMs);
    return () => window.clearTimeout(timer);
  }, [root, query, delayMs, limit]);
  // Nothing an unmounted search asked for may land.
  useEffect(
    () => () => {
      sequence.current++;
    },
    [],
  );
  return state;
}
