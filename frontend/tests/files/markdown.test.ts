import { Lexer } from 'marked';
import { describe, expect, it } from 'vitest';
import { lexMarkdown, markdownPieces } from '../../terminais/editor/preview/markdown';

// Lexed in pieces, a text must give the tokens one lexing of the whole gives; the pieces count
// says the cut happened at all.
const CASES: readonly [string, string, number][] = [
  ['sections', '# Um\n\nTexto **forte**.\n\n## Dois\n\nMais `código`.\n', 4],
  ['loose list', '- a\n\n- b\n\n  continua\n\n1. um\n\n2. dois\n\nfim\n', 2],
  ['fence with blank lines', '```ts\nconst a = 1;\n\n# não é título\n```\n\ndepois\n', 2],
  ['tilde fence closed by a longer one', '~~~\n\ntexto\n\n~~~~~\n\nfora\n', 2],
  ['unclosed fence', '```\n\n# dentro\n\nainda dentro\n', 1],
  ['html comment past blank lines', 'antes\n\n<!-- um\n\n# dentro\n\n-->\n\ndepois\n', 3],
  ['pre block past blank lines', '<pre>\n\n# dentro\n\n</pre>\n\nfora\n', 2],
  ['reference defined at the end', 'Veja [o guia][g] e [aqui].\n\n# Título\n\n[g]: https://exemplo.com "Guia"\n[aqui]: #x\n', 3],
  ['indented code', 'texto\n\n    código\n\n    mais código\n\nfim\n', 2],
  ['blockquotes', '> um\n\n> dois\n\ntexto\n', 3],
  ['table and setext', 'Título\n======\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n---\n', 3],
  ['carriage returns', '# Um\r\n\r\nlinha\r\noutra\r\n', 2],
];

describe('markdown lexed in pieces', () => {
  it.each(CASES)('%s_lexes_unlike_the_whole_text', (_, text, pieces) => {
    expect(markdownPieces(text.replace(/\r\n|\r/g, '\n'))).toHaveLength(pieces);
    const whole = Lexer.lex(text, { gfm: true, breaks: false });
    const inPieces = lexMarkdown(text);
    expect(inPieces).toEqual(whole);
    expect({ ...inPieces.links }).toEqual({ ...whole.links });
  });

  it('pieces_lose_text', () => {
    const text = CASES.map(([, sample]) => sample.replace(/\r\n|\r/g, '\n')).join('\n');
    expect(markdownPieces(text).join('')).toBe(text);
  });
});
