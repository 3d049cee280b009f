// Where a session stands in its process's output stream, and when it acknowledges what it has
// consumed. Positions count bytes from the start of the process's output: `outputOffset` is the
// position of the next byte to arrive and `receivedOffset` the end of what is already on screen,
// so a replay after re-attaching shows only what is new.

import { t } from '../../shared/locale';
import type { TimerApi } from './events';

export const ACK_THRESHOLD = 32 * 1024;
export const ACK_DELAY_MS = 100;

export interface AckTarget {
  id: number;
  channel: number | null; // sent only on the phone, where one terminal may have several channels
}

export type AckSender = (target: AckTarget, bytes: number) => void;

export interface ChunkPlan {
  shown: Uint8Array; // a view into the chunk, never a copy
  size: number;
  endsReplay: boolean;
  duringReplay: boolean;
}

export function bytesOfMessage(message: unknown): Uint8Array | null {
  if (message instanceof Uint8Array) return message;
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  if (ArrayBuffer.isView(message)) return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  if (Array.isArray(message) && message.every((byte) => Number.isInteger(byte) && byte >= 0 && byte <= 255)) {
    return Uint8Array.from(message as number[]);
  }
  return null;
}

export class InvalidReplayError extends Error {
  override readonly name = 'InvalidReplayError';
}

export class OutputStream {
  outputOffset = 0;
  receivedOffset = 0;
  pendingAck = 0;
  replaying = false;
  replayRemaining = 0;
  private ackTimer: unknown = null;

  constructor(
    private readonly target: () => AckTarget | null,
    private readonly sendAck: AckSender,
    private readonly timers: TimerApi,
  ) {}

  // A new process: everything it prints is new.
  restart(): void {
    this.cancelAck();
    this.pendingAck = 0;
    this.outputOffset = 0;
    this.receivedOffset = 0;
    this.replaying = false;
    this.replayRemaining = 0;
  }

  // A new channel to the same process: the positions stay, unacknowledged bytes are forgotten
  // (the native side starts the new subscriber's count afresh).
  rebind(): void {
    this.cancelAck();
    this.pendingAck = 0;
  }

  replayHeader(offset: unknown, length: unknown): void {
    if (typeof offset !== 'number' || !Number.isSafeInteger(offset) || offset < 0) {
      throw new InvalidReplayError(t('terminal.restore.invalidHistory'));
    }
    this.outputOffset = offset;
    this.replayRemaining = typeof length === 'number' && Number.isSafeInteger(length) && length > 0 ? length : 0;
    this.replaying = this.replayRemaining > 0;
  }

  plan(chunk: Uint8Array): ChunkPlan {
    const size = chunk.length;
    const skip = Math.min(size, Math.max(0, this.receivedOffset - this.outputOffset));
    this.outputOffset += size;
    this.receivedOffset = Math.max(this.receivedOffset, this.outputOffset);
    const duringReplay = this.replaying;
    let endsReplay = false;
    if (this.replaying) {
      this.replayRemaining -= size;
      endsReplay = this.replayRemaining <= 0;
    }
    return { shown: skip === 0 ? chunk : chunk.subarray(skip), size, endsReplay, duringReplay };
  }

  // The terminal has drawn a chunk: its whole size counts, the skipped bytes included, since the
  // native side counted them as sent.
  consumed(plan: ChunkPlan): void {
    if (plan.endsReplay) {
      this.replaying = false;
      this.replayRemaining = 0;
    }
    this.pendingAck += plan.size;
    if (this.pendingAck >= ACK_THRESHOLD) this.flushAck();
    else if (this.ackTimer === null) this.ackTimer = this.timers.setTimeout(() => this.flushAck(), ACK_DELAY_MS);
  }

  flushAck(): void {
    this.cancelAck();
    const target = this.target();
    if (this.pendingAck <= 0 || target === null) return;
    const bytes = this.pendingAck;
    this.pendingAck = 0;
    this.sendAck(target, bytes);
  }

  cancelAck(): void {
    if (this.ackTimer !== null) this.timers.clearTimeout(this.ackTimer);
    this.ackTimer = null;
  }
}
