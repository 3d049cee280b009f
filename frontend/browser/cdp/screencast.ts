// The active page of a development browser as a live picture on a canvas. The page is laid out at
// exactly the canvas's CSS size and pixel ratio, so a picture only needs fitting; the stream is
// restarted only when the ratio or the page's session changes or the canvas grows by more than
// 50 device pixels. The frames themselves are acknowledged and decoded where the connection's
// socket is read (frames.ts); the view tells it which page session to stream and draws the
// decoded pictures it hands back.

import type { CdpConnection } from './connection';
import type { PageSize, Picture } from './frames';
import type { PageTargets } from './targets';

export const RESIZE_DEBOUNCE_MS = 150;
export const STREAM_GROWTH_PX = 50;
export const JPEG_QUALITY = 85;

export interface Canvas2D {
  clearRect(x: number, y: number, w: number, h: number): void;
  drawImage(picture: never, dx: number, dy: number, dw: number, dh: number): void;
  imageSmoothingEnabled: boolean;
  imageSmoothingQuality: string;
}

export interface ScreencastCanvas {
  width: number;
  height: number;
  getContext(kind: '2d'): unknown;
  getBoundingClientRect(): { left: number; top: number; width: number; height: number };
}

// What the view needs of the page around the canvas.
export interface ScreencastPage {
  cssSize(canvas: ScreencastCanvas): { width: number; height: number };
  pixelRatio(): number;
  observeSize(canvas: ScreencastCanvas, changed: () => void): () => void;
}

export interface Dest {
  dx: number;
  dy: number;
  dw: number;
  dh: number;
}

const ignore = () => {};

export const browserScreencastPage: ScreencastPage = {
  cssSize: (canvas) => {
    const element = canvas as unknown as HTMLElement;
    return { width: element.clientWidth, height: element.clientHeight };
  },
  pixelRatio: () => globalThis.devicePixelRatio || 1,
  observeSize: (canvas, changed) => {
    const observer = new ResizeObserver(() => changed());
    observer.observe(canvas as unknown as Element);
    return () => observer.disconnect();
  },
};

export class ScreencastView {
  private canvas: ScreencastCanvas | null = null;
  private context: Canvas2D | null = null;
  private stopObserving: (() => void) | null = null;
  private resizeTimer: ReturnType<typeof setTimeout> | null = null;
  private visible = false;
  private cssWidth = 0;
  private cssHeight = 0;
  private ratio = 1;
  private pageW = 0;
  private pageH = 0;
  private dest: Dest | null = null;
  private picture: Picture | null = null;
  private streamedSession: string | null = null;
  private streamKey: string | null = null;
  private streamMaxW = 0;
  private streamMaxH = 0;
  private readonly subscriptions: (() => void)[] = [];
  // Pictures drawn since the view was made: the panel's "has a frame", and the benchmark's count.
  framesDrawn = 0;

  constructor(
    private readonly connection: CdpConnection,
    private readonly targets: PageTargets,
    private readonly page: ScreencastPage = browserScreencastPage,
  ) {
    connection.frames.onPicture = (picture, size) => this.show(picture, size);
    this.subscriptions.push(
      targets.on('active-changed', () => this.switchTarget()),
      targets.on('attached', () => this.switchTarget()),
    );
  }

  attach(canvas: ScreencastCanvas): void {
    this.detach();
    this.canvas = canvas;
    this.context = canvas.getContext('2d') as Canvas2D | null;
    this.stopObserving = this.page.observeSize(canvas, () => this.measure());
    this.measure();
  }

  detach(): void {
    this.stopObserving?.();
    this.stopObserving = null;
    if (this.resizeTimer !== null) clearTimeout(this.resizeTimer);
    this.resizeTimer = null;
    this.canvas = null;
    this.context = null;
    this.cssWidth = 0;
    this.cssHeight = 0;
  }

  setVisible(visible: boolean): void {
    if (visible === this.visible) return;
    this.visible = visible;
    this.steer();
    if (visible) this.apply();
    else this.stop();
  }

  hasFrame(): boolean {
    return this.framesDrawn > 0;
  }

  // A point of a mouse event in the page's CSS pixels: the letterbox around the picture maps to
  // the nearest page edge.
  toPageCoords(event: { clientX: number; clientY: number }): { x: number; y: number } {
    const box = this.canvas?.getBoundingClientRect() ?? { left: 0, top: 0, width: 0, height: 0 };
    const x = event.clientX - box.left;
    const y = event.clientY - box.top;
    if (!this.dest || !this.canvas || this.pageW <= 0 || this.pageH <= 0 || box.width <= 0 || box.height <= 0) return { x, y };
    const { dx, dy, dw, dh } = this.dest;
    const scaleX = this.canvas.width / box.width;
    const scaleY = this.canvas.height / box.height;
    const clamp = (value: number, max: number) => Math.min(max, Math.max(0, value));
    return { x: clamp(((x * scaleX - dx) / dw) * this.pageW, this.pageW), y: clamp(((y * scaleY - dy) / dh) * this.pageH, this.pageH) };
  }

  dispose(): void {
    this.stop();
    this.detach();
    for (const unsubscribe of this.subscriptions.splice(0)) unsubscribe();
    this.connection.frames.onPicture = null;
    this.streamedSession = null;
    this.steer();
    this.picture?.close?.();
    this.picture = null;
  }

  private measure(): void {
    const canvas = this.canvas;
    if (!canvas) return;
    const size = this.page.cssSize(canvas);
    const width = Math.floor(size.width);
    const height = Math.floor(size.height);
    if (width <= 0 || height <= 0) return;
    const ratio = Math.min(3, Math.max(1, this.page.pixelRatio()));
    const first = this.cssWidth === 0;
    const changed = width !== this.cssWidth || height !== this.cssHeight || ratio !== this.ratio;
    this.cssWidth = width;
    this.cssHeight = height;
    this.ratio = ratio;
    const backingW = Math.round(width * ratio);
    const backingH = Math.round(height * ratio);
    if (canvas.width !== backingW) canvas.width = backingW;
    if (canvas.height !== backingH) canvas.height = backingH;
    if (this.context) {
      this.context.imageSmoothingEnabled = true;
      this.context.imageSmoothingQuality = 'high';
    }
    this.draw();
    if (!changed && !first) return;
    if (this.resizeTimer !== null) clearTimeout(this.resizeTimer);
    this.resizeTimer = null;
    if (first) this.apply();
    else
      this.resizeTimer = setTimeout(() => {
        this.resizeTimer = null;
        this.apply();
      }, RESIZE_DEBOUNCE_MS);
  }

  private apply(): void {
    const sessionId = this.targets.activeSessionId();
    if (!sessionId || !this.visible || !this.canvas || this.cssWidth <= 0) return;
    const send = (method: string, params: Record<string, unknown> = {}) => this.connection.send(method, params, sessionId).catch(ignore);
    void send('Emulation.setDeviceMetricsOverride', { width: this.cssWidth, height: this.cssHeight, deviceScaleFactor: this.ratio, mobile: false });
    if (this.streamedSession !== sessionId) {
      this.streamedSession = sessionId;
      this.steer();
    }
    const neededW = Math.round(this.cssWidth * this.ratio);
    const neededH = Math.round(this.cssHeight * this.ratio);
    const key = `${sessionId}|${this.ratio}`;
    if (key === this.streamKey && neededW <= this.streamMaxW + STREAM_GROWTH_PX && neededH <= this.streamMaxH + STREAM_GROWTH_PX) return;
    this.streamKey = key;
    this.streamMaxW = Math.max(this.streamMaxW, neededW);
    this.streamMaxH = Math.max(this.streamMaxH, neededH);
    void send('Page.stopScreencast');
    void send('Page.startScreencast', { format: 'jpeg', quality: JPEG_QUALITY, everyNthFrame: 1, maxWidth: this.streamMaxW, maxHeight: this.streamMaxH });
  }

  private stop(): void {
    const sessionId = this.streamedSession;
    if (sessionId) this.connection.send('Page.stopScreencast', {}, sessionId).catch(ignore);
    this.streamKey = null;
    this.streamMaxW = 0;
    this.streamMaxH = 0;
  }

  private switchTarget(): void {
    const sessionId = this.targets.activeSessionId();
    if (sessionId === this.streamedSession) return;
    this.stop();
    this.streamedSession = null;
    this.steer();
    this.picture?.close?.();
    this.picture = null;
    this.dest = null;
    this.draw();
    this.apply();
  }

  // Which frames the connection acknowledges (the streamed session's) and decodes (while shown).
  private steer(): void {
    this.connection.frames.stream(this.streamedSession, this.visible);
  }

  private show(picture: Picture, page: PageSize): void {
    if (!this.visible) {
      picture.close?.();
      return;
    }
    this.pageW = page.width;
    this.pageH = page.height;
    this.picture?.close?.();
    this.picture = picture;
    if (this.draw()) this.framesDrawn++;
  }

  // Whether a picture was drawn.
  private draw(): boolean {
    const canvas = this.canvas;
    const context = this.context;
    if (!canvas || !context) return false;
    context.clearRect(0, 0, canvas.width, canvas.height);
    const picture = this.picture;
    if (!picture || picture.width <= 0 || picture.height <= 0) return false;
    const scale = Math.min(canvas.width / picture.width, canvas.height / picture.height);
    const dw = Math.max(1, Math.round(picture.width * scale));
    const dh = Math.max(1, Math.round(picture.height * scale));
    const dx = Math.round((canvas.width - dw) / 2);
    const dy = Math.round((canvas.height - dh) / 2);
    this.dest = { dx, dy, dw, dh };
    context.drawImage(picture as never, dx, dy, dw, dh);
    return true;
  }
}
