// The phone's text composer: longer text written and reviewed with the keyboard's spelling help,
// then inserted into the terminal or sent with Enter. A draft is kept per session while the web
// view lives, and several lines for a program that would run each on its own need a second press.

import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useLocaleState } from '../../shared/locale/react';

export const DRAFT_KEY_PREFIX = 'quenda_composer_';
const FOCUS_DELAY_MS = 60;
const MAX_HEIGHT_SHARE = 0.4;
const UNKNOWN_WINDOW_HEIGHT = 800;

export interface DraftStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface PhoneComposerProps {
  open: boolean;
  sessionId: string;
  interactive?: boolean;
  // Whether the program in the terminal switched bracketed paste on, read when a button is pressed.
  bracketed?: () => boolean;
  // True when something was sent.
  onSubmit(text: string, options: { enter: boolean }): Promise<boolean>;
  onClose(): void;
  storage?: DraftStorage | null;
}

// The pieces between line feeds; an empty text has none.
export function lineCount(text: string): number {
  return text === '' ? 0 : text.split('\n').length;
}

function sessionDrafts(): DraftStorage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

function readDraft(storage: DraftStorage | null, id: string): string {
  try {
    return storage?.getItem(DRAFT_KEY_PREFIX + id) ?? '';
  } catch {
    return '';
  }
}

function writeDraft(storage: DraftStorage | null, id: string, text: string): void {
  try {
    if (text === '') storage?.removeItem(DRAFT_KEY_PREFIX + id);
    else storage?.setItem(DRAFT_KEY_PREFIX + id, text);
  } catch {
    // The draft lasts while the composer is open.
  }
}

export function PhoneComposer({ open, sessionId, interactive = true, bracketed = () => false, onSubmit, onClose, storage }: PhoneComposerProps) {
  const { t } = useLocaleState();
  const drafts = storage === undefined ? sessionDrafts() : storage;
  const [text, setText] = useState('');
  // Which button waits for its second press: true for Send, false for Insert.
  const [confirming, setConfirming] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    if (!open) return;
    setText(readDraft(drafts, sessionId));
    setConfirming(null);
    const timer = setTimeout(() => field.current?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
    // The storage is the page's one for its life: a draft is read again only for another session.
  }, [open, sessionId]);

  useLayoutEffect(() => {
    const area = field.current;
    if (!area) return;
    area.style.height = 'auto';
    const limit = Math.round((window.innerHeight || UNKNOWN_WINDOW_HEIGHT) * MAX_HEIGHT_SHARE);
    area.style.height = `${Math.min(area.scrollHeight, limit)}px`;
  }, [text, open]);

  if (!open) return null;

  const edit = (next: string) => {
    setText(next);
    setConfirming(null);
    writeDraft(drafts, sessionId, next);
  };

  const blank = text.trim() === '';
  const submit = async (enter: boolean) => {
    if (blank || busy) return;
    if (lineCount(text) > 1 && !bracketed() && confirming !== enter) {
      setConfirming(enter);
      return;
    }
    setBusy(true);
    try {
      if (await onSubmit(text, { enter })) {
        setText('');
        setConfirming(null);
        writeDraft(drafts, sessionId, '');
      }
    } finally {
      setBusy(false);
    }
  };

  const lines = lineCount(text);
  return (
    <section className="phone-composer" role="dialog" aria-label={t('terminal.phone.composer.title')}>
      <header className="phone-composer__head">
        <span className="phone-composer__title">{t('terminal.phone.composer.title')}</span>
        <span className="phone-composer__lines">{t(lines === 1 ? 'terminal.phone.composer.lineOne' : 'terminal.phone.composer.lineMany', { count: lines })}</span>
        <button type="button" className="phone-composer__close" onClick={onClose}>
          {t('terminal.phone.composer.close')}
        </button>
      </header>
      <textarea
        ref={field}
        className="phone-composer__field"
        rows={3}
        value={text}
        placeholder={t('terminal.phone.composer.placeholder')}
        aria-label={t('terminal.phone.composer.title')}
        spellCheck
        autoCorrect="on"
        autoCapitalize="sentences"
        enterKeyHint="enter"
        onChange={(event) => edit(event.target.value)}
        onKeyDown={(event) => {
          // A line break, and nothing for the page's other key handlers.
          if (event.key === 'Enter') event.stopPropagation();
        }}
      />
      {confirming !== null && (
        <p className="phone-composer__warning" role="alert">
          {t('terminal.phone.composer.bracketWarning')}
        </p>
      )}
      <div className="phone-composer__actions">
        <button type="button" className="btn btn-secondary" disabled={blank || busy} onClick={() => edit('')}>
          {t('terminal.phone.composer.clear')}
        </button>
        <button type="button" className="btn btn-secondary" disabled={blank || busy || !interactive} onClick={() => void submit(false)}>
          {t(confirming === false ? 'terminal.phone.composer.insertAnyway' : 'terminal.phone.composer.insert')}
        </button>
        <button type="button" className="btn btn-primary" disabled={blank || busy || !interactive} onClick={() => void submit(true)}>
          {t(confirming === true ? 'terminal.phone.composer.sendAnyway' : 'terminal.phone.composer.send')}
        </button>
      </div>
    </section>
  );
}
