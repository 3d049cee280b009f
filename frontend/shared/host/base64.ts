// Base64 for the host wire. Terminal output reaches the page as base64 at tens of MiB/s, so
// decoding uses the engine's own codec when it has one and otherwise a lookup table over char
// codes; neither builds strings byte by byte.

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const PAD = 61; // '='

// Sextet value per char code, -1 for anything outside the alphabet.
const SEXTETS = new Int8Array(256).fill(-1);
for (let i = 0; i < ALPHABET.length; i++) SEXTETS[ALPHABET.charCodeAt(i)] = i;

type NativeDecode = (text: string) => Uint8Array;
type NativeEncode = (this: Uint8Array) => string;

// Taken once at load, before any page script could replace them.
const nativeDecode = (Uint8Array as unknown as { fromBase64?: NativeDecode }).fromBase64;
const nativeEncode = (Uint8Array.prototype as unknown as { toBase64?: NativeEncode }).toBase64;
const btoaOf = globalThis.btoa;
const fromCharCodes = String.fromCharCode;

function sextet(text: string, index: number): number {
  const code = text.charCodeAt(index);
  return code < 256 ? SEXTETS[code]! : -1;
}

function invalid(text: string, why: string): Error {
  return new Error(`invalid base64 (${text.length} characters): ${why}`);
}

// Standard alphabet, with or without trailing padding. Anything else is an error: a corrupted
// byte message must not reach the page as if it were data.
export function decodeBase64Portable(text: string): Uint8Array {
  let end = text.length;
  if (end > 0 && text.charCodeAt(end - 1) === PAD) {
    if (end % 4 !== 0) throw invalid(text, 'padding on a length that is not a multiple of 4');
    end--;
    if (text.charCodeAt(end - 1) === PAD) end--;
  }
  const tail = end % 4;
  if (tail === 1) throw invalid(text, 'a lone trailing character');
  const whole = end - tail;
  const out = new Uint8Array((whole / 4) * 3 + (tail === 0 ? 0 : tail - 1));
  let o = 0;
  for (let i = 0; i < whole; i += 4) {
    const a = sextet(text, i);
    const b = sextet(text, i + 1);
    const c = sextet(text, i + 2);
    const d = sextet(text, i + 3);
    if ((a | b | c | d) < 0) throw invalid(text, `a character outside the alphabet near offset ${i}`);
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = n >> 16;
    out[o++] = (n >> 8) & 0xff;
    out[o++] = n & 0xff;
  }
  if (tail > 0) {
    const a = sextet(text, whole);
    const b = sextet(text, whole + 1);
    const c = tail === 3 ? sextet(text, whole + 2) : 0;
    if ((a | b | c) < 0) throw invalid(text, `a character outside the alphabet near offset ${whole}`);
    const n = (a << 18) | (b << 12) | (c << 6);
    out[o++] = n >> 16;
    if (tail === 3) out[o++] = (n >> 8) & 0xff;
  }
  return out;
}

export function decodeBase64(text: string): Uint8Array {
  return nativeDecode ? nativeDecode(text) : decodeBase64Portable(text);
}

// btoa takes a "binary string"; feeding it whole multiples of 3 bytes keeps every piece free of
// padding, so the pieces concatenate into one valid text.
const ENCODE_PIECE = 3 * 8192;

export function encodeBase64Portable(bytes: Uint8Array): string {
  const pieces: string[] = [];
  for (let i = 0; i < bytes.length; i += ENCODE_PIECE) {
    const piece = bytes.subarray(i, i + ENCODE_PIECE);
    pieces.push(btoaOf(fromCharCodes.apply(null, piece as unknown as number[])));
  }
  return pieces.join('');
}

export function encodeBase64(bytes: Uint8Array): string {
  return nativeEncode ? nativeEncode.call(bytes) : encodeBase64Portable(bytes);
}
