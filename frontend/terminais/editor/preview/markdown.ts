// Markdown as the preview shows it: GitHub-flavoured, single line breaks kept as text, raw HTML in
// the source shown as text rather than rendered, and the result through the page's sanitiser.

import { Marked } from 'marked';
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

export function renderMarkdown(text: string): string {
  try {
    return sanitizeHtml(renderer.parse(text, { async: false }) as string);
  } catch {
    return `<pre>${escapeHtml(text)}</pre>`;
  }
}
