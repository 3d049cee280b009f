// What the native side sends into the page: batches of events and channel messages.
//   ["e", eventName, payload, eventId]    an event
//   ["j", channelId, value]               a JSON channel message
//   ["t", channelId, length, last]        a fragment of a byte message: the next `length` bytes of
//                                         the batch's bytes; last is 1 on the final one
//   ["b", channelId, base64, last]        a fragment of a byte message carried in the item as base64
//   ["r", callNumber, reply]              the reply to a call sent over the return socket: its
//                                         record itself, parsed with the batch (or its JSON text)

import { decodeBase64 } from './base64';
import type { ChannelTable } from './channels';
import type { EventTable } from './events';
import type { RoadCalls } from './road';

export type BatchItem = readonly unknown[];

// Where the items of a batch go.
export interface BatchTargets {
  channels: ChannelTable;
  events: EventTable;
  road: RoadCalls;
}

function isChannelId(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0;
}

function isLength(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

const EMPTY = new Uint8Array(0);

// A view of the fragment, not a copy: each delivery brings bytes of its own, and a fragment that
// is all of them is handed on as it came. A fragment that runs past the bytes is an error, so a
// short delivery never reaches the page as if it were whole.
function fragmentOf(bytes: Uint8Array, start: number, length: number): Uint8Array {
  if (start + length > bytes.length) {
    throw new Error(`the delivery is too short: ${length} bytes wanted at ${start}, ${Math.max(0, bytes.length - start)} left`);
  }
  return start === 0 && length === bytes.length ? bytes : bytes.subarray(start, start + length);
}

// Delivers the batch in order and answers the ids of channels the page does not know (disposed,
// or from an earlier page load), each once, so the native side closes them. A malformed item is
// reported and skipped; the rest of the batch is still delivered.
export function receiveBatch(
  batch: unknown,
  { channels, events, road }: BatchTargets,
  report: (error: unknown) => void,
  bytes: Uint8Array = EMPTY,
): number[] {
  const unknown: number[] = [];
  if (!Array.isArray(batch)) {
    report(new Error(`[host] ignored a delivery that is not a batch array: ${typeof batch}`));
    return unknown;
  }
  // Where the next "t" fragment starts in the batch's bytes.
  let cursor = 0;
  const noteUnknown = (id: number): void => {
    if (!unknown.includes(id)) unknown.push(id);
  };
  for (const item of batch as unknown[]) {
    if (!Array.isArray(item)) {
      report(new Error('[host] ignored a batch item that is not an array'));
      continue;
    }
    const [kind, a, b, c] = item as BatchItem;
    if (kind === 'e' && typeof a === 'string') {
      events.dispatch({ event: a, id: typeof c === 'number' ? c : 0, payload: b });
    } else if (kind === 'j' && isChannelId(a)) {
      if (!channels.deliverJson(a, b)) noteUnknown(a);
    } else if (kind === 't' && isChannelId(a) && isLength(b)) {
      const start = cursor;
      cursor += b;
      if (!channels.deliverFragment(a, () => fragmentOf(bytes, start, b), c === 1 || c === true)) noteUnknown(a);
    } else if (kind === 'b' && isChannelId(a) && typeof b === 'string') {
      if (!channels.deliverFragment(a, () => decodeBase64(b), c === 1 || c === true)) noteUnknown(a);
    } else if (kind === 'r' && (typeof b === 'string' || (typeof b === 'object' && b !== null))) {
      if (!road.answer(a, b)) report(new Error(`[host] ignored a reply to call ${String(a)}, which nothing waits for`));
    } else {
      report(new Error(`[host] ignored a malformed batch item of kind ${typeof kind === 'string' ? kind : typeof kind}`));
    }
  }
  return unknown;
}
