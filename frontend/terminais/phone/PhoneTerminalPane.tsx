// One session's terminal on the phone: the terminal itself (dimmed behind a take-control card
// while another device holds it), the composer, the exit notice with its reopen button and the
// row of keys a phone's keyboard lacks. A key press gives the keyboard focus back to the terminal
// when it had it, so the phone's keyboard stays open.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import EditNoteOutlined from '@mui/icons-material/EditNoteOutlined';
import VerticalAlignBottomOutlined from '@mui/icons-material/VerticalAlignBottomOutlined';
import { useLocaleState } from '../../shared/locale/react';
import { useToast } from '../../shared/ui';
import type { TerminalRuntime, TerminalSession } from '../runtime';
import { followSessionEvents } from '../view/follow';
import { readClipboardText } from '../view/clipboard';
import { messageOf } from '../workspace';
import { PhoneComposer } from './PhoneComposer';

export interface TerminalKey {
  label: string;
  bytes: string;
  // A catalogue key for the accessible name, else the label.
  name?: string;
}

const control = (letter: string) => String.fromCharCode(letter.charCodeAt(0) - 64);

export const TERMINAL_KEYS: readonly TerminalKey[] = [
  { label: 'Esc', bytes: '\x1b' },
  { label: 'Enter', bytes: '\r' },
  { label: 'Tab', bytes: '\t' },
  { label: 'Shift Tab', bytes: '\x1b[Z' },
  { label: 'Ctrl C', bytes: control('C') },
  { label: '↑', bytes: '\x1b[A', name: 'terminal.phone.arrowUp' },
  { label: '↓', bytes: '\x1b[B', name: 'terminal.phone.arrowDown' },
  { label: 'Ctrl D', bytes: control('D') },
  { label: 'Ctrl L', bytes: control('L') },
];

export interface PhoneFlags {
  canDrive: boolean;
  shown: boolean;
  interactive: boolean;
}

export function phoneFlags(runtime: TerminalRuntime, session: TerminalSession): PhoneFlags {
  const canDrive = runtime.supportsPhoneTerminal();
  const shown = runtime.isDemo() || session.viewport?.owns === true || session.status === 'exited' || session.status === 'error';
  return { canDrive, shown, interactive: session.status === 'running' && shown };
}

export interface PhoneTerminalPaneProps {
  runtime: TerminalRuntime;
  session: TerminalSession;
  composerOpen: boolean;
  onComposer(open: boolean): void;
}

export function PhoneTerminalPane({ runtime, session, composerOpen, onComposer }: PhoneTerminalPaneProps) {
  const { t } = useLocaleState();
  const toast = useToast();
  followSessionEvents(['sessions', 'viewport', 'activity'], session.id);
  const { canDrive, shown, interactive } = phoneFlags(runtime, session);
  const id = session.id;
  // Whether the terminal had the keyboard when the last key or button was pressed.
  const hadFocus = useRef(false);
  const warn = (error: unknown) => toast(messageOf(error), 'warning');

  if (!canDrive) {
    return (
      <p className="phone-terminal__notice" role="status">
        {t('terminal.phone.updateDesktop')}
      </p>
    );
  }

  const keepFocus = {
    onPointerDown: () => {
      hadFocus.current = runtime.terminalHasFocus(id);
    },
    // The button must not take the keyboard focus from the terminal's input field.
    onMouseDown: (event: { preventDefault(): void }) => event.preventDefault(),
  };
  const refocus = () => {
    if (hadFocus.current) runtime.focusTerminal(id);
  };
  const sendKey = (bytes: string) => {
    void runtime.sendKey(id, bytes).finally(refocus);
  };
  const paste = async () => {
    const text = await readClipboardText();
    if (text === null) toast(t('terminal.phone.clipboardDenied'), 'warning');
    else if (text === '') toast(t('terminal.phone.clipboardEmpty'), 'warning');
    else runtime.pasteText(id, text);
    refocus();
  };
  const submit = async (text: string, options: { enter: boolean }) => {
    const sent = await runtime.submitText(id, text, options);
    if (!sent) toast(t('terminal.phone.composer.notSent'), 'warning');
    return sent;
  };

  const described = runtime.describe(session);
  const ended = session.status === 'exited' || session.status === 'error';
  const failed = session.status === 'error' || (session.status === 'exited' && session.exitCode !== 0);
  const canPaste = typeof navigator !== 'undefined' && typeof navigator.clipboard?.readText === 'function';

  return (
    <>
      <PhoneTerminalView runtime={runtime} session={session} shown={shown} keepFocus={keepFocus} onRefocus={refocus} onCompose={() => onComposer(true)} interactive={interactive} onTakeControl={() => runtime.requestTerminalControl(id).catch(warn)} />
      <PhoneComposer
        open={composerOpen}
        sessionId={id}
        interactive={interactive}
        bracketed={() => runtime.bracketedPaste(id)}
        onSubmit={submit}
        onClose={() => onComposer(false)}
      />
      {(ended || session.status === 'disconnected') && (
        <p className={failed ? 'phone-terminal__notice is-bad' : 'phone-terminal__notice'} role="status">
          {session.error || described.label}
        </p>
      )}
      {ended && (
        <button type="button" className="btn btn-primary phone-terminal__reopen" onClick={() => runtime.reopen(id).catch(warn)}>
          {t('terminal.phone.reopenTerminal')}
        </button>
      )}
      <div className="phone-keys" role="toolbar" aria-label={t('terminal.phone.terminalKeys')}>
        {TERMINAL_KEYS.map((key) => (
          <KeyButton key={key.label} label={key.label} name={key.name ? t(key.name) : key.label} disabled={!interactive} keepFocus={keepFocus} onPress={() => sendKey(key.bytes)} />
        ))}
        {canPaste && <KeyButton label={t('terminal.phone.paste')} name={t('terminal.phone.pasteLabel')} disabled={!interactive} keepFocus={keepFocus} onPress={() => void paste()} />}
      </div>
    </>
  );
}

interface KeepFocus {
  onPointerDown(): void;
  onMouseDown(event: { preventDefault(): void }): void;
}

function KeyButton({ label, name, disabled, keepFocus, onPress }: { label: string; name: string; disabled: boolean; keepFocus: KeepFocus; onPress(): void }) {
  return (
    <button type="button" className="phone-keys__key" aria-label={name} disabled={disabled} {...keepFocus} onClick={onPress}>
      {label}
    </button>
  );
}

interface TerminalViewProps {
  runtime: TerminalRuntime;
  session: TerminalSession;
  shown: boolean;
  interactive: boolean;
  keepFocus: KeepFocus;
  onRefocus(): void;
  onCompose(): void;
  onTakeControl(): void;
}

function PhoneTerminalView({ runtime, session, shown, interactive, keepFocus, onRefocus, onCompose, onTakeControl }: TerminalViewProps) {
  const { t } = useLocaleState();
  const host = useRef<HTMLDivElement>(null);
  const [tail, setTail] = useState({ detached: false, fresh: false });
  const id = session.id;

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    const stopTail = runtime.watchTail(id, setTail);
    runtime.hostTerminal(id, element);
    const refit = () => runtime.fitAndResize(id);
    const observer = new ResizeObserver(refit);
    observer.observe(element);
    const viewport = window.visualViewport;
    viewport?.addEventListener('resize', refit);
    return () => {
      stopTail();
      observer.disconnect();
      viewport?.removeEventListener('resize', refit);
      runtime.releaseTerminal(id);
    };
  }, [runtime, id]);

  useEffect(() => {
    if (shown) runtime.fitAndResize(id);
  }, [runtime, id, shown, session.status]);

  let card: ReactNode = null;
  if (!shown && session.status === 'running') {
    card = (
      <div className="phone-terminal__control" role="status">
        <h3 className="phone-terminal__control-title">{t('terminal.phone.otherDeviceTitle')}</h3>
        <p className="phone-terminal__control-text">{t('terminal.phone.otherDeviceDescription')}</p>
        <button type="button" className="btn btn-primary" onClick={onTakeControl}>
          {t('terminal.phone.takeControl')}
        </button>
      </div>
    );
  }

  return (
    <div className={shown ? 'phone-terminal__area' : 'phone-terminal__area is-elsewhere'}>
      <div ref={host} className="phone-terminal__host" aria-hidden={shown ? undefined : true} inert={!shown} />
      <button
        type="button"
        className="phone-terminal__compose"
        aria-label={t('terminal.phone.composer.open')}
        title={t('terminal.phone.composer.open')}
        disabled={!interactive}
        {...keepFocus}
        onClick={onCompose}
      >
        <EditNoteOutlined fontSize="inherit" />
      </button>
      {shown && tail.detached && (
        <button
          type="button"
          className={tail.fresh ? 'phone-terminal__end is-fresh' : 'phone-terminal__end'}
          {...keepFocus}
          onClick={() => {
            runtime.scrollToBottom(id);
            onRefocus();
          }}
        >
          <VerticalAlignBottomOutlined fontSize="inherit" aria-hidden="true" />
          {t(tail.fresh ? 'terminal.phone.newOutput' : 'terminal.phone.backToEnd')}
        </button>
      )}
      {card}
    </div>
  );
}
