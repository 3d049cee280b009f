// The part of the qrcode package the reader's tests use: the module matrix of a symbol built
// with a chosen version, level, mask and segments, and the package's Shift JIS helper for Kanji.
declare module 'qrcode' {
  export interface Segment {
    data: string | Uint8Array;
    mode: 'numeric' | 'alphanumeric' | 'byte' | 'kanji';
  }
  export interface CreateOptions {
    errorCorrectionLevel?: 'L' | 'M' | 'Q' | 'H';
    version?: number;
    maskPattern?: number;
    toSJISFunc?: (character: string) => number | undefined;
  }
  export interface Symbol {
    modules: { size: number; data: Uint8Array };
    version: number;
    maskPattern: number;
  }
  export function create(content: string | Segment[], options?: CreateOptions): Symbol;
}

declare module 'qrcode/helper/to-sjis.js' {
  const toSJIS: (character: string) => number | undefined;
  export default toSJIS;
}
