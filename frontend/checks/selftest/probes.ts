// Counters the self-test keeps beside its script: the cursor-position queries a terminal's programs
// send and the replies its emulator makes to them, and how late the page's event loop runs.

import type { Terminal } from '@xterm/xterm';
import { EVENT_LOOP_PROBE_MS } from './constants';

export interface CursorCounts {
  queries: number;
  replies: number;
}

// ESC [ row ; column R, as an emulator answers ESC [ 6 n.
const CURSOR_REPLY = /\x1b\[\d+;\d+R/g;

export const cursorReplies = (input: string): number => input.match(CURSOR_REPLY)?.length ?? 0;

// Counts without changing what the emulator does: the query handler declines, so the emulator's
// own handler still runs. Answers the function that stops counting.
export function countCursorReports(term: Terminal, counts: CursorCounts): () => void {
  const query = term.parser.registerCsiHandler({ final: 'n' }, (params) => {
    if (params[0] === 6) counts.queries++;
    return false;
  });
  const replies = term.onData((input) => {
    counts.replies += cursorReplies(input);
  });
  return () => {
    query.dispose();
    replies.dispose();
  };
}

export interface EventLoopLag {
  maxMs: number;
}

// The largest delay of an interval timer past its period. Answers the function that stops it.
export function probeEventLoop(lag: EventLoopLag, now: () => number = () => performance.now()): () => void {
  let last = now();
  const timer = setInterval(() => {
    const at = now();
    lag.maxMs = Math.max(lag.maxMs, Math.round(at - last - EVENT_LOOP_PROBE_MS));
    last = at;
  }, EVENT_LOOP_PROBE_MS);
  return () => clearInterval(timer);
}
