// The phone app around the phone page, as an init script of a phone-sized context: a shell record,
// a message port that keeps what the page posts and approves what it is asked to at once (or
// never, with `approve` false).
export const PHONE_CONTEXT = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };

export function phoneApp({ approve = true, theme = 'light', desktopName = 'Mac da sala' } = {}) {
  window.__shellMessages = [];
  window.__QUENDA_SHELL__ = { theme, desktopName };
  window.__QUENDA_SHELL_PORT__ = {
    postMessage(text) {
      const message = JSON.parse(text);
      window.__shellMessages.push(message);
      if (message.type === 'auth' && approve) setTimeout(() => window.__quendaShellReceive({ type: 'auth', id: message.id, ok: true }), 0);
    },
  };
}
