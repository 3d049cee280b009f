// The screencast's frames where the DevTools socket is read: each frame of the streamed page
// session is acknowledged the moment it arrives, so the browser keeps sending whatever the thread
// that draws is doing, and at most one decode runs, skipping every frame but the newest that came
// in meanwhile. In the page this runs in the socket's worker; the decoded pictures go to the view.

import { decodeBase64 } from '../../shared/host/base64';

// A decoded picture: an ImageBitmap in the page, anything drawable in a test.
export interface Picture {
  readonly width: number;
  readonly height: number;
  close?(): void;
}

export type DecodePicture = (bytes: Uint8Array) => Promise<Picture>;

// The screencast's JPEG as an ImageBitmap, in the page or in a worker.
export const decodeJpeg: DecodePicture = (bytes) => createImageBitmap(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'image/jpeg' }));

// The page's size in CSS pixels as the frame's metadata gives it.
export interface PageSize {
  width: number;
  height: number;
}

// How the view steers the frames of its connection, wherever they are taken.
export interface FrameStream {
  // The page session whose frames are acknowledged (the others are left alone), and whether they
  // are decoded: a frame still in flight when the view hid is acknowledged but not drawn.
  stream(sessionId: string | null, decoding: boolean): void;
  // Receives each decoded picture, which it then owns.
  onPicture: ((picture: Picture, page: PageSize) => void) | null;
}

// Acknowledgements carry ids of their own, far above the connection's, so their answers are
// recognised and never settle one of the connection's calls.
export const ACK_ID_BASE = 2 ** 30;

// The fields of a DevTools message the frames look at.
export interface CdpMessage {
  id?: unknown;
  method?: unknown;
  params?: unknown;
  sessionId?: unknown;
}

interface FrameParams {
  data?: unknown;
  sessionId?: unknown;
  metadata?: { deviceWidth?: unknown; deviceHeight?: unknown };
}

export class FramePump implements FrameStream {
  private sessionId: string | null = null;
  private decoding = false;
  private pending: { data: string; page: PageSize; sessionId: string } | null = null;
  private busy = false;
  private nextAck = ACK_ID_BASE;
  private page: PageSize = { width: 0, height: 0 };
  onPicture: ((picture: Picture, page: PageSize) => void) | null = null;

  constructor(
    private readonly sendText: (text: string) => void,
    private readonly decode: DecodePicture,
  ) {}

  stream(sessionId: string | null, decoding: boolean): void {
    this.sessionId = sessionId;
    this.decoding = decoding && sessionId !== null;
    if (!this.decoding) this.pending = null;
  }

  // Whether the message belongs to the frames (a frame, or the answer to an acknowledgement) and
  // was taken here; every other message is the connection's.
  take(message: CdpMessage): boolean {
    if (typeof message.id === 'number') return message.id >= ACK_ID_BASE;
    if (message.method !== 'Page.screencastFrame') return false;
    if (typeof message.sessionId !== 'string' || message.sessionId !== this.sessionId) return true;
    const { data, metadata, sessionId: frameNumber } = (message.params ?? {}) as FrameParams;
    try {
      this.sendText(JSON.stringify({ id: this.nextAck++, method: 'Page.screencastFrameAck', params: { sessionId: frameNumber }, sessionId: message.sessionId }));
    } catch {
      // A socket that is closing takes no acknowledgement; its end reaches the connection.
    }
    if (typeof metadata?.deviceWidth === 'number' && typeof metadata.deviceHeight === 'number') {
      this.page = { width: metadata.deviceWidth, height: metadata.deviceHeight };
    }
    if (typeof data !== 'string' || !this.decoding) return true;
    this.pending = { data, page: this.page, sessionId: message.sessionId };
    if (!this.busy) void this.decodeNewest();
    return true;
  }

  private async decodeNewest(): Promise<void> {
    this.busy = true;
    try {
      while (this.pending !== null) {
        const { data, page, sessionId } = this.pending;
        this.pending = null;
        let picture: Picture;
        try {
          picture = await this.decode(decodeBase64(data));
        } catch {
          // A picture that does not decode is skipped; the next frame replaces it.
          continue;
        }
        // Hidden or switched to another page while it decoded: not drawn.
        if (!this.decoding || sessionId !== this.sessionId || !this.onPicture) picture.close?.();
        else this.onPicture(picture, page);
      }
    } finally {
      this.busy = false;
    }
  }
}
