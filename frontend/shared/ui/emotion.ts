// The component kit writes its styles into style elements at run time. The desktop page's policy
// admits only style elements that carry the response's nonce, so the kit's style cache takes the
// nonce of the page's own boot style; without it every kit style would be refused.

import createCache, { type EmotionCache } from '@emotion/cache';

export function styleNonce(doc: Document = document): string | undefined {
  const nonce = doc.querySelector<HTMLStyleElement>('style[nonce]')?.nonce;
  return nonce ? nonce : undefined;
}

export function createStyleCache(doc: Document = document): EmotionCache {
  return createCache({ key: 'mui', nonce: styleNonce(doc), prepend: true });
}
