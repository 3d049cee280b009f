// Links on the phone page: one to the page's own origin is the web view's to follow; one to
// anywhere else, inside the phone app, is an outside action the user approves before the app
// opens it. A plain browser follows every link itself.

import { messageOf } from '../terminais/workspace/call';

export interface LinkPage {
  document: Pick<Document, 'addEventListener'>;
  location: { href: string; origin: string };
  inPhoneShell(): boolean;
  open(url: string): Promise<void>;
  fail(message: string): void;
}

export function interceptLinks(page: LinkPage): void {
  page.document.addEventListener(
    'click',
    (event) => {
      if (event.defaultPrevented) return;
      const link = (event.target as Element | null)?.closest?.('a[href]');
      const href = link?.getAttribute('href');
      if (!href) return;
      let url: URL;
      try {
        url = new URL(href, page.location.href);
      } catch {
        return;
      }
      if (!page.inPhoneShell() || url.origin === page.location.origin) return;
      event.preventDefault();
      page.open(url.href).catch((error: unknown) => page.fail(messageOf(error)));
    },
    true,
  );
}
