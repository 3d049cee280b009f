import { describe, expect, it } from 'vitest';
import { previewUrl } from '../../shared/native/preview';

describe('preview addresses', () => {
  it.each([
    ['linux', 'docs/a b.md', 'preview://r%2F1/docs/a%20b.md'],
    ['macos', 'a#b/c?.html', 'preview://r%2F1/a%23b/c%3F.html'],
    ['windows', 'docs\\ç.pdf', 'http://preview.localhost/r%2F1/docs/%C3%A7.pdf'],
  ] as const)('preview_address_breaks_on %s for %s', (os, path, expected) => {
    expect(previewUrl('r/1', path, os)).toBe(expected);
  });
});
