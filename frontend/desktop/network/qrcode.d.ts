// The part of the qrcode package the page uses: drawing a symbol into a canvas. The package ships
// no types of its own.
declare module 'qrcode' {
  export interface CanvasOptions {
    errorCorrectionLevel?: 'L' | 'M' | 'Q' | 'H';
    // Quiet zone around the symbol, in modules.
    margin?: number;
    // Width and height of the whole image in pixels.
    width?: number;
    color?: { dark?: string; light?: string };
  }
  export function toCanvas(canvas: HTMLCanvasElement, text: string, options?: CanvasOptions): Promise<HTMLCanvasElement>;
}
