import { describe, expect, it } from 'vitest';
import {
  decodeBase64,
  decodeBase64Portable,
  encodeBase64,
  encodeBase64Portable,
} from '../../shared/host/base64';
import { seededBytes } from './random';

const reference = (bytes: Uint8Array): string => Buffer.from(bytes).toString('base64');

// Index of the first differing byte, -1 when equal; far cheaper than a deep equality on big arrays.
function firstDifference(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}

// Lengths around every remainder mod 3 and around the encoder's piece size (3 × 8192).
const lengths = [0, 1, 2, 3, 4, 5, 6, 7, 63, 64, 65, 1000, 24575, 24576, 24577, 49153, 70001];

describe('base64 codec agrees with Node for random bytes', () => {
  it.each(lengths)('decode_corrupts_bytes_at_length_%i', (length) => {
    const bytes = seededBytes(length + 1, length);
    const text = reference(bytes);
    expect(firstDifference(decodeBase64Portable(text), bytes)).toBe(-1);
    expect(firstDifference(decodeBase64(text), bytes)).toBe(-1);
    // The host may leave the padding off.
    expect(firstDifference(decodeBase64Portable(text.replace(/=+$/, '')), bytes)).toBe(-1);
  });

  it.each(lengths)('encode_corrupts_bytes_at_length_%i', (length) => {
    const bytes = seededBytes(length + 7, length);
    expect(encodeBase64Portable(bytes)).toBe(reference(bytes));
    expect(encodeBase64(bytes)).toBe(reference(bytes));
  });

  it('decode_misreads_every_alphabet_character', () => {
    const all = new Uint8Array(256).map((_, i) => i);
    const text = reference(all);
    expect(firstDifference(decodeBase64Portable(text), all)).toBe(-1);
  });
});

describe('damaged base64 is refused, not decoded into wrong bytes', () => {
  it.each([
    ['a lone trailing character', 'QUJDR'],
    ['padding on a length not a multiple of 4', 'QUI=='],
    ['a character outside the alphabet', 'QU*D'],
    ['url-safe characters', 'ab-_'],
    ['padding inside the text', 'QQ==QUJD'],
    ['only padding', '===='],
    ['three padding characters', 'Q==='],
    ['a character beyond Latin-1', 'QUJ\u0100'],
    ['whitespace', 'QUJD QUJD'],
  ])('decode_accepts_%s', (_why, text) => {
    expect(() => decodeBase64Portable(text)).toThrow(/invalid base64/);
  });
});
