// Markdown as the preview shows it: GitHub-flavoured, single line breaks kept as text, raw HTML in
// the source shown as text rather than rendered, and the result through the page's sanitiser.
//
// The text is lexed in pieces cut between its blocks. The lexer tries each block rule against all
// the text still ahead, and the web view's engine runs several of those rules over every position
// of it when they fail, so one 1 MiB file took many minutes in one piece; in pieces of a block or
// two it takes as long as its size says.

import { Lexer, Marked, type TokensList } from 'marked';
import { sanitizeHtml } from './sanitize';

export function escapeHtml(text: string): string {
  return text.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;').replaceAll('"', '&quot;');
}

const renderer = new Marked({
  gfm: true,
  breaks: false,
  async: false,
  renderer: {
    html: ({ text }) => `<span class="terminais-md__raw">${escapeHtml(text)}</span>`,
  },
});

const BLANK = /^[ \t]*$/;
// A line at the margin that continues what came before it even after a blank line: a list item
// (a loose list), or anything indented.
const CONTINUES = /^(?:[ \t]|[*+-](?:[ \t]|$)|\d{1,9}[.)](?:[ \t]|$))/;
const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const FENCE_CLOSE = /^ {0,3}(`{3,}|~{3,}) *$/;
// The raw HTML blocks that run on past blank lines, and the text that ends each.
const RAW_BLOCKS: readonly [RegExp, (open: RegExpExecArray) => string][] = [
  [/^ {0,3}<(script|pre|style|textarea)(?=[\s>]|$)/i, (open) => `</${open[1]!.toLowerCase()}>`],
  [/^ {0,3}<!--/, () => '-->'],
  [/^ {0,3}<\?/, () => '?>'],
  [/^ {0,3}<!\[CDATA\[/, () => ']]>'],
  [/^ {0,3}<![A-Za-z]/, () => '>'],
];

// Where the text may be cut so that each piece lexes as it does within the whole: after blank
// lines, before a line that starts a block of its own, never inside a fenced code block or a raw
// HTML block that blank lines do not end.
export function markdownPieces(text: string): string[] {
  const pieces: string[] = [];
  let pieceStart = 0;
  let fence: { mark: string; length: number } | null = null;
  let rawEnd: string | null = null;
  let afterBlank = false;
  for (let lineStart = 0; lineStart < text.length; ) {
    const newline = text.indexOf('\n', lineStart);
    const lineEnd = newline === -1 ? text.length : newline;
    const line = text.slice(lineStart, lineEnd);
    const next = lineEnd + 1;
    if (fence) {
      const close = FENCE_CLOSE.exec(line);
      if (close && close[1]![0] === fence.mark && close[1]!.length >= fence.length) fence = null;
      afterBlank = false;
    } else if (rawEnd !== null) {
      if (line.toLowerCase().includes(rawEnd)) rawEnd = null;
      afterBlank = false;
    } else if (BLANK.test(line)) {
      afterBlank = true;
    } else {
      if (afterBlank && !CONTINUES.test(line) && lineStart > pieceStart) {
        pieces.push(text.slice(pieceStart, lineStart));
        pieceStart = lineStart;
      }
      afterBlank = false;
      const open = FENCE_OPEN.exec(line);
      if (open && !(open[1]![0] === '`' && open[2]!.includes('`'))) {
        fence = { mark: open[1]![0]!, length: open[1]!.length };
      } else {
        for (const [start, endOf] of RAW_BLOCKS) {
          const raw = start.exec(line);
          if (!raw) continue;
          const end = endOf(raw);
          if (!line.slice(raw[0].length).toLowerCase().includes(end)) rawEnd = end;
          break;
        }
      }
    }
    lineStart = next;
  }
  if (pieceStart < text.length) pieces.push(text.slice(pieceStart));
  return pieces;
}

// The tokens of the whole text, its pieces lexed by one lexer: the blocks of every piece first, so
// a link defined at the end reaches text anywhere, then the text inside them, as one lexing does.
export function lexMarkdown(text: string): TokensList {
  // Lexers and parsers write into the options they get; the instance's own stay as they were.
  const lexer = new Lexer({ ...renderer.defaults });
  for (const piece of markdownPieces(text.replace(/\r\n|\r/g, '\n'))) lexer.blockTokens(piece, lexer.tokens);
  for (const queued of lexer.inlineQueue) {
    lexer.state.inRawBlock = false;
    lexer.inlineTokens(queued.src, queued.tokens);
  }
  lexer.inlineQueue = [];
  return lexer.tokens;
}

export function renderMarkdown(text: string): string {
  try {
    return sanitizeHtml(renderer.parser(lexMarkdown(text), { ...renderer.defaults }));
  } catch {
    return `<pre>${escapeHtml(text)}</pre>`;
  }
}
