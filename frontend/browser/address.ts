// What the address field makes of a typed text: an address as it stands when it names a scheme, a
// plain-HTTP address when it looks like a host (a name with a top-level domain, localhost, an IPv4
// address, anything with a port), and a web search otherwise.

export const SEARCH_PREFIX = 'https://duckduckgo.com/?q=';

// A scheme, unless the colon is a port's: "localhost:3000" names a host.
const SCHEME = /^[a-z][a-z0-9+.-]*:/i;
const PORT_AFTER_COLON = /^\d+(\/|$)/;
const HOST_LIKE = [/^localhost(:\d+)?(\/|$)/i, /^[\d.]+(:\d+)?(\/|$)/, /^[^/]*:\d+(\/|$)/, /\.[a-z]{2,}(\/|:|$)/i];

export function resolveInput(input: string): string {
  const text = input.trim();
  if (text === '') return '';
  const scheme = SCHEME.exec(text);
  if (scheme && !PORT_AFTER_COLON.test(text.slice(scheme[0].length))) return text;
  if (!/\s/.test(text) && HOST_LIKE.some((pattern) => pattern.test(text))) return `http://${text}`;
  return SEARCH_PREFIX + encodeURIComponent(text);
}
