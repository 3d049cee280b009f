// Bytes carried as text: the host writes each byte as one character, U+0001 to U+00FF for the
// byte of that value and U+0100 for a zero byte (its side of the wire cannot hold a NUL). Turning
// the characters back into bytes is one pass over char codes, with no base64 or JSON step.

// A zero byte's stand-in; storing it in a Uint8Array keeps its low eight bits, 0.
const ZERO = 0x100;

// The `length` characters of `text` from `start`, as bytes. Anything but a byte's character is an
// error: a damaged byte message must not reach the page as if it were data.
export function decodeByteText(text: string, start: number, length: number): Uint8Array {
  if (start + length > text.length) {
    throw new Error(`byte text too short: ${length} characters wanted at ${start}, ${text.length - start} left`);
  }
  const out = new Uint8Array(length);
  for (let i = 0; i < length; i++) {
    const code = text.charCodeAt(start + i);
    if (code > 0xff && code !== ZERO) {
      throw new Error(`byte text holds U+${code.toString(16).toUpperCase()} at ${start + i}, which stands for no byte`);
    }
    out[i] = code;
  }
  return out;
}
