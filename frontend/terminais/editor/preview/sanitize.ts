// Converted and rendered HTML (Word documents, Markdown) is shown inside the page, so it passes an
// allowlist: document elements and attributes only, and links and pictures only to web pages,
// inline pictures or anchors. Everything that can run code, load other resources, submit a form
// or restyle the page (scripts, frames, forms, base, style elements and attributes, srcset,
// event handlers) is dropped.

import DOMPurify, { type Config } from 'dompurify';

const TAGS = [
  'a', 'abbr', 'b', 'blockquote', 'br', 'caption', 'code', 'col', 'colgroup', 'dd', 'del', 'details', 'div', 'dl', 'dt',
  'em', 'figcaption', 'figure', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i', 'img', 'ins', 'kbd', 'li', 'mark', 'ol',
  'p', 'pre', 'q', 's', 'samp', 'small', 'span', 'strong', 'sub', 'summary', 'sup', 'table', 'tbody', 'td', 'tfoot',
  'th', 'thead', 'tr', 'u', 'ul', 'var',
];
const ATTRIBUTES = ['href', 'src', 'alt', 'title', 'class', 'id', 'colspan', 'rowspan', 'align', 'start', 'type', 'checked', 'disabled', 'open', 'lang', 'dir'];

export const SAFE_URI = /^(?:https?:|data:image\/|#)/i;

const CONFIG: Config = {
  ALLOWED_TAGS: TAGS,
  ALLOWED_ATTR: ATTRIBUTES,
  ALLOWED_URI_REGEXP: SAFE_URI,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  FORBID_TAGS: ['style', 'script', 'iframe', 'object', 'embed', 'link', 'meta', 'form', 'input', 'button', 'base', 'svg', 'math', 'template'],
  FORBID_ATTR: ['style', 'srcset', 'formaction', 'xlink:href', 'action', 'background', 'poster'],
};

export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, CONFIG) as string;
}

