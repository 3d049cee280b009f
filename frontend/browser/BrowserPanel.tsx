// The body of a session's browser tab: the bar (history, reload or stop, the address, the port and
// the stop button), a progress line, and the page as a live picture on a canvas that takes the
// mouse and the keys, with an overlay saying what the browser is doing when it shows no page.

import ArrowBackOutlined from '@mui/icons-material/ArrowBackOutlined';
import ArrowForwardOutlined from '@mui/icons-material/ArrowForwardOutlined';
import CloseOutlined from '@mui/icons-material/CloseOutlined';
import PowerSettingsNewOutlined from '@mui/icons-material/PowerSettingsNewOutlined';
import RefreshOutlined from '@mui/icons-material/RefreshOutlined';
import { useEffect, useReducer, useRef, useState, type FormEvent, type KeyboardEvent, type ReactNode } from 'react';
import { useLocaleState } from '../shared/locale/react';
import { platform } from '../shared/native';
import { labelPlatform, shortcutLabel } from '../shared/ui/shortcut';
import type { TerminalRuntime, TerminalSession } from '../terminais/runtime';
import type { BrowserCanvas, BrowserRuntime, BrowserState } from './runtime';

const FOCUS_LATER_MS = 30;
const shortcut = (text: string) => shortcutLabel(text, labelPlatform(platform().os));
const ignore = () => {};

function useBrowserChanges(sessions: TerminalRuntime, id: string): void {
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  useEffect(() => sessions.subscribe((event) => event.type === 'browser' && event.id === id && redraw()), [sessions, id]);
}

function BarButton({ label, title, disabled, className = '', onClick, children }: { label: string; title: string; disabled: boolean; className?: string; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className={`mac-tool terminais-browser__tool ${className}`} aria-label={label} title={title} disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

export interface BrowserPanelProps {
  sessions: TerminalRuntime;
  browsers: BrowserRuntime;
  session: TerminalSession;
}

export function BrowserPanel({ sessions, browsers, session }: BrowserPanelProps) {
  const { t } = useLocaleState();
  useBrowserChanges(sessions, session.id);
  const id = session.id;
  const state = browsers.browserState(id) as BrowserState;
  const canvas = useRef<HTMLCanvasElement>(null);
  const address = useRef<HTMLInputElement>(null);
  const [draft, setDraft] = useState<string | null>(null);
  const ready = state.status === 'ready';
  const running = ready || state.status === 'starting';

  const focusCanvasSoon = () => window.setTimeout(() => canvas.current?.focus(), FOCUS_LATER_MS);

  useEffect(() => {
    const element = canvas.current;
    if (!element) return;
    browsers.attachCanvas(id, element as unknown as BrowserCanvas, {
      focusUrl: () => {
        address.current?.focus();
        address.current?.select();
      },
    });
    const current = browsers.browserState(id);
    if (current?.status === 'idle' && current.autoStart) void browsers.startBrowser(id);
    const timer = current?.status === 'ready' ? focusCanvasSoon() : null;
    return () => {
      if (timer !== null) window.clearTimeout(timer);
      browsers.detachCanvas(id);
    };
  }, [browsers, id]);

  // A browser that comes up on a blank page asks for an address.
  const blankReady = ready && state.url === '';
  useEffect(() => {
    if (blankReady && document.activeElement !== address.current) address.current?.focus();
  }, [blankReady]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const text = draft ?? state.url;
    setDraft(null);
    address.current?.blur();
    browsers.navigate(id, text).catch(ignore);
    focusCanvasSoon();
  };
  const addressKeys = (event: KeyboardEvent<HTMLInputElement>) => {
    event.stopPropagation();
    if (event.key !== 'Escape') return;
    event.preventDefault();
    setDraft(null);
    canvas.current?.focus();
  };

  const info = state.info;
  const portOwnerName = info?.portOwnerSession ? sessions.getSession(info.portOwnerSession)?.name : undefined;
  const portTitle = !info
    ? ''
    : info.portOwner === 'other'
      ? portOwnerName
        ? t('terminal.browser.otherPortNamed', { port: String(info.port), session: portOwnerName })
        : t('terminal.browser.otherPort', { port: String(info.port) })
      : t('terminal.browser.ownPort', { port: String(info.port) });

  return (
    <div className="terminais-browser">
      <div className="terminais-browser__bar">
        <BarButton
          className="terminais-browser__back"
          label={t('terminal.browser.back')}
          title={`${t('terminal.browser.back')} (${shortcut('Mod+BracketLeft')})`}
          disabled={!ready || !state.canGoBack}
          onClick={() => void browsers.goBack(id)}
        >
          <ArrowBackOutlined fontSize="inherit" />
        </BarButton>
        <BarButton
          className="terminais-browser__forward"
          label={t('terminal.browser.forward')}
          title={`${t('terminal.browser.forward')} (${shortcut('Mod+BracketRight')})`}
          disabled={!ready || !state.canGoForward}
          onClick={() => void browsers.goForward(id)}
        >
          <ArrowForwardOutlined fontSize="inherit" />
        </BarButton>
        {state.loading ? (
          <BarButton
            className="terminais-browser__reload is-stop"
            label={t('terminal.browser.stop')}
            title={`${t('terminal.browser.stop')} (${shortcut('Escape')})`}
            disabled={!ready}
            onClick={() => void browsers.stopLoading(id)}
          >
            <CloseOutlined fontSize="inherit" />
          </BarButton>
        ) : (
          <BarButton
            className="terminais-browser__reload"
            label={t('terminal.common.reload')}
            title={`${t('terminal.common.reload')} (${shortcut('Mod+R')})`}
            disabled={!ready}
            onClick={() => void browsers.reload(id)}
          >
            <RefreshOutlined fontSize="inherit" />
          </BarButton>
        )}
        <form className="terminais-browser__url" onSubmit={submit}>
          <input
            ref={address}
            type="text"
            spellCheck={false}
            autoComplete="off"
            placeholder={t('terminal.browser.addressOrSearch')}
            aria-label={t('terminal.browser.address')}
            value={draft ?? state.url}
            onChange={(event) => setDraft(event.target.value)}
            onFocus={(event) => event.target.select()}
            onBlur={() => setDraft(null)}
            onKeyDown={addressKeys}
          />
        </form>
        {info && (
          <button
            type="button"
            className={`terminais-browser__port${info.portOwner === 'other' ? ' is-other' : ''}`}
            title={portTitle}
            onClick={() => void browsers.copyPort(id)}
          >
            <span className="terminais-browser__port-label">{t('terminal.browser.port')}</span>
            <span className="terminais-browser__port-number">{info.port}</span>
          </button>
        )}
        <BarButton
          className="terminais-browser__stop-browser"
          label={t('terminal.browser.stopBrowser')}
          title={t('terminal.browser.stopSessionBrowser')}
          disabled={!running}
          onClick={() => browsers.stopBrowser(id)}
        >
          <PowerSettingsNewOutlined fontSize="inherit" />
        </BarButton>
      </div>
      <div className={`terminais-browser__progress${state.loading ? ' is-loading' : ''}`} aria-hidden="true" />
      <div className="terminais-browser__view">
        <canvas
          ref={canvas}
          className="terminais-browser__canvas"
          tabIndex={0}
          aria-label={state.title ? t('terminal.browser.pageNamed', { title: state.title }) : t('terminal.browser.page')}
        />
        <BrowserOverlay state={state} onStart={() => void browsers.startBrowser(id)} onRecover={() => void browsers.recoverTab(id)} />
      </div>
    </div>
  );
}

function BrowserOverlay({ state, onStart, onRecover }: { state: BrowserState; onStart: () => void; onRecover: () => void }) {
  const { t } = useLocaleState();
  const where = state.url || t('terminal.browser.controlDescription');
  switch (state.status) {
    case 'starting':
      return state.install !== null ? (
        <Overlay title={t('terminal.browser.installingChromium')} text={state.install || t('terminal.browser.installingDescription')} busy />
      ) : (
        <Overlay title={t('terminal.browser.openingChromium')} text={t('terminal.browser.sessionDescription')} busy />
      );
    case 'ready':
      return state.error ? <Overlay title={state.error} action={t('terminal.browser.reloadTab')} onAction={onRecover} alert /> : null;
    case 'error':
    case 'stopped':
      return <Overlay title={state.error || t('terminal.browser.stopped')} text={where} action={t('terminal.browser.reopen')} onAction={onStart} alert />;
    default:
      return <Overlay title="Dev Browser" text={where} action={t('terminal.browser.open')} onAction={onStart} />;
  }
}

function Overlay({ title, text, action, onAction, busy, alert }: { title: string; text?: string; action?: string; onAction?: () => void; busy?: boolean; alert?: boolean }) {
  return (
    <div className={`terminais-browser__overlay${busy ? ' is-busy' : ''}`} role={alert ? 'alert' : 'status'}>
      {busy && <span className="terminais-browser__spinner" aria-hidden="true" />}
      <p className="terminais-browser__overlay-title">{title}</p>
      {text && <p className="terminais-browser__overlay-text">{text}</p>}
      {action && onAction && (
        <button type="button" className="btn btn-sm btn-primary" onClick={onAction}>
          {action}
        </button>
      )}
    </div>
  );
}
