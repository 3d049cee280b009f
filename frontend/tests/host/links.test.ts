import { describe, expect, it } from 'vitest';
import { externalLinkAddress, type LinkClick } from '../../shared/host/links';

const plain: Omit<LinkClick, 'href' | 'target'> = { button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false };

describe('which link clicks go to the opener', () => {
  it.each<[string, string, string, Partial<LinkClick>, string | null]>([
    ['new-window https link', 'https://example.com/a?b#c', '_blank', {}, 'https://example.com/a?b#c'],
    ['new-window http link', 'http://127.0.0.1:8080/', '_blank', {}, 'http://127.0.0.1:8080/'],
    ['target keyword in other case', 'https://example.com/', '_BLANK', {}, 'https://example.com/'],
    ['mailto link', 'mailto:a@b.example', '_blank', {}, 'mailto:a@b.example'],
    ['tel link', 'tel:+5511999999999', '_blank', {}, 'tel:+5511999999999'],
    ['ctrl click on a same-window link', 'https://example.com/', '', { ctrlKey: true }, 'https://example.com/'],
    ['shift click on a same-window link', 'https://example.com/', '', { shiftKey: true }, 'https://example.com/'],
    ['plain click on a same-window link', 'https://example.com/', '', {}, null],
    ['named target', 'https://example.com/', 'docs', {}, null],
    ['meta click', 'https://example.com/', '_blank', { metaKey: true }, null],
    ['alt click', 'https://example.com/', '_blank', { altKey: true }, null],
    ['middle button', 'https://example.com/', '_blank', { button: 1 }, null],
    ['file scheme', 'file:///etc/passwd', '_blank', {}, null],
    ['javascript scheme', 'javascript:alert(1)', '_blank', {}, null],
    ['page own scheme', 'quenda://localhost/index.html#x', '_blank', { ctrlKey: true }, null],
    ['data address', 'data:text/html,hi', '_blank', {}, null],
    ['unparsable address', '', '_blank', {}, null],
  ])('%s is routed wrongly', (_case, href, target, modifiers, expected) => {
    expect(externalLinkAddress({ ...plain, href, target, ...modifiers })).toBe(expected);
  });
});
