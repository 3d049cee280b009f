// Channels the page hands to native calls, and the delivery of their messages. Ids count from 1
// per page load and are never reused, so a message for a channel of an earlier load or one the
// page disposed is recognised as unknown and reported back for the native side to close.

export type ChannelHandler = (message: unknown) => void;

export interface HostChannel {
  readonly id: number;
  onmessage: ChannelHandler | null | undefined;
  // Tells the native side that `bytes` of this channel's byte messages are consumed, straight from
  // the web process and without a command; false when that road is not there, and the caller
  // acknowledges the way it otherwise would.
  acknowledge(bytes: number): boolean;
  dispose(): void;
  toJSON(): { __hostChannel__: number };
}

// The web process's own hand-over of an acknowledgement: true once it is on its way.
export type Acknowledge = (channel: number, bytes: number) => boolean;

// A byte message under reassembly. `broken` is set when a fragment failed to decode: the rest of
// that message is dropped instead of delivering damaged bytes.
interface PendingBytes {
  parts: Uint8Array[];
  size: number;
  broken: boolean;
}

interface OpenChannel {
  channel: HostChannel;
  pending: PendingBytes | null;
}

export class ChannelTable {
  private nextId = 1;
  private readonly open = new Map<number, OpenChannel>();

  // `report` receives errors thrown by page handlers and damaged messages; delivery goes on.
  // `acknowledge` is the web process's hand-over of acknowledgements, where there is one.
  constructor(
    private readonly report: (error: unknown) => void,
    private readonly handOver: Acknowledge | null = null,
  ) {}

  create(onmessage?: ChannelHandler | null): HostChannel {
    const id = this.nextId++;
    const open = this.open;
    const handOver = this.handOver;
    const body = {
      onmessage: onmessage ?? null,
      acknowledge(bytes: number): boolean {
        return handOver !== null && open.has(id) && handOver(id, bytes) === true;
      },
      dispose(): void {
        open.delete(id);
      },
      toJSON(): { __hostChannel__: number } {
        return { __hostChannel__: id };
      },
    };
    // The id is fixed: the native side knows the channel by it.
    const channel = Object.defineProperty(body, 'id', { value: id, enumerable: true }) as HostChannel;
    open.set(id, { channel, pending: null });
    return channel;
  }

  // False when the channel is unknown.
  deliverJson(id: number, value: unknown): boolean {
    const entry = this.open.get(id);
    if (!entry) return false;
    this.call(entry.channel, value);
    return true;
  }

  // False when the channel is unknown. The message is delivered when its last fragment arrives;
  // `decode` gives the fragment's bytes, or throws when they arrived damaged.
  deliverFragment(id: number, decode: () => Uint8Array, last: boolean): boolean {
    const entry = this.open.get(id);
    if (!entry) return false;
    const pending = entry.pending ?? (entry.pending = { parts: [], size: 0, broken: false });
    if (!pending.broken) {
      try {
        const part = decode();
        pending.parts.push(part);
        pending.size += part.length;
      } catch (error) {
        pending.broken = true;
        pending.parts = [];
        this.report(new Error(`[host] byte message on channel ${id} dropped: ${(error as Error).message}`));
      }
    }
    if (last) {
      entry.pending = null;
      if (!pending.broken) this.call(entry.channel, concatenate(pending.parts, pending.size));
    }
    return true;
  }

  private call(channel: HostChannel, message: unknown): void {
    const handler = channel.onmessage;
    if (typeof handler !== 'function') return;
    try {
      handler.call(channel, message);
    } catch (error) {
      this.report(error);
    }
  }
}

function concatenate(parts: Uint8Array[], size: number): Uint8Array {
  if (parts.length === 1) return parts[0]!;
  const whole = new Uint8Array(size);
  let offset = 0;
  for (const part of parts) {
    whole.set(part, offset);
    offset += part.length;
  }
  return whole;
}
