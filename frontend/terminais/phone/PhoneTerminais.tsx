// The Terminals view in its phone form: one pane at a time (the session list, a session's
// terminal, its files, a file's preview) under a toolbar with the way back, plus the dialogs that
// act on sessions. The route survives reloads; the phone app's back gesture walks it back, and on
// the list it goes back to the app.

import '../../styles/terminais.css';
import '../../styles/terminais/phone.css';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import ArrowBackIosNewOutlined from '@mui/icons-material/ArrowBackIosNewOutlined';
import AddOutlined from '@mui/icons-material/AddOutlined';
import FolderOutlined from '@mui/icons-material/FolderOutlined';
import ManageAccountsOutlined from '@mui/icons-material/ManageAccountsOutlined';
import MoreHorizOutlined from '@mui/icons-material/MoreHorizOutlined';
import Button from '@mui/material/Button';
import { useLocaleState } from '../../shared/locale/react';
import { baseName, hasBridge, invoke } from '../../shared/native';
import { shellLink } from '../../shared/phone';
import { useToast } from '../../shared/ui';
import { prefetchEmulator, terminalRuntime, type TerminalRuntime, type TerminalSession } from '../runtime';
import { ActivityIndicator } from '../view/ActivityIndicator';
import { AgentProfilePicker, type AgentId } from '../view/AgentProfilePicker';
import { copyText } from '../view/clipboard';
import { SmallDialog, TextPrompt, type TextPromptRequest } from '../view/dialogs';
import { FolderPicker } from '../view/FolderPicker';
import { followSessionEvents } from '../view/follow';
import { PhoneSessionMenu } from '../view/PhoneSessionMenu';
import type { PhoneMenuKind } from '../view/phoneMenu';
import { ProfileLaunchDialog } from '../view/ProfileLaunchDialog';
import { SessionCard } from '../view/SessionCard';
import { messageOf } from '../workspace';
import { PhoneFilesPane } from './PhoneFilesPane';
import { PhoneTerminalPane } from './PhoneTerminalPane';
import { nextRoute, phoneMatches, readRoute, storeRoute, type PhoneRoute, type RouteAction } from './route';

type Prompt = TextPromptRequest & ({ kind: 'rename' | 'subtitle'; sessionId: string } | { kind: 'profile'; agent: AgentId; reload: () => void });

function pageStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function useRoute(): [PhoneRoute, (action: RouteAction) => void] {
  const [route, setRoute] = useState<PhoneRoute>(() => readRoute(pageStorage()));
  const act = (action: RouteAction) =>
    setRoute((current) => {
      const next = nextRoute(current, action);
      if (next !== current) storeRoute(pageStorage(), next);
      return next;
    });
  return [route, act];
}

export default function PhoneTerminais() {
  return <PhoneForm runtime={terminalRuntime()} />;
}

// Asks for the sessions before the view is drawn; a failure is the view's to show, since it waits
// for the same hydration.
export function startTerminals(): void {
  terminalRuntime()
    .hydrate()
    .catch(() => {});
}

function PhoneForm({ runtime }: { runtime: TerminalRuntime }) {
  const { t, locale } = useLocaleState();
  const toast = useToast();
  followSessionEvents(['sessions', 'viewport', 'theme']);
  const [route, act] = useRoute();
  const [query, setQuery] = useState('');
  const [picker, setPicker] = useState<{ changeFolderOf: string | null } | null>(null);
  const [menuFor, setMenuFor] = useState<TerminalSession | null>(null);
  const [launchFor, setLaunchFor] = useState<TerminalSession | null>(null);
  const [accountsOpen, setAccountsOpen] = useState(false);
  const [prompt, setPrompt] = useState<Prompt | null>(null);
  const [closing, setClosing] = useState<{ id: string; busy: boolean } | null>(null);
  const [composerOpen, setComposerOpen] = useState(false);
  const heading = useRef<HTMLHeadingElement>(null);
  const warn = (error: unknown) => toast(messageOf(error), 'warning');

  const { hydrated } = runtime.getState();
  const session = runtime.getSession(route.sessionId);
  const pane = session ? route.pane : 'list';
  const reachable = hasBridge() || runtime.isDemo();

  useEffect(() => {
    runtime.hydrate().catch(warn);
    runtime.setViewMounted(true);
    const unsubscribe = runtime.subscribe((event) => {
      if (event.type === 'error') toast(event.message, 'warning');
    });
    return () => {
      unsubscribe();
      runtime.setViewMounted(false);
    };
    // Mounted once per runtime; the toast function is the provider's one.
  }, [runtime]);

  // The app's back gesture walks the route back, and on the list goes back to the app.
  useEffect(
    () =>
      shellLink().onNavigateBack(() => {
        if (pane === 'list') {
          try {
            shellLink().navigateBack();
          } catch (error) {
            warn(error);
          }
        } else act({ type: 'back' });
      }),
    [pane],
  );

  useEffect(() => {
    if (session) runtime.selectSession(session.id);
  }, [runtime, session?.id]);

  useEffect(() => {
    if (hydrated) prefetchEmulator();
  }, [hydrated]);

  useLayoutEffect(() => {
    heading.current?.focus({ preventScroll: true });
  }, [pane]);

  const select = (id: string) => {
    runtime.selectSession(id);
    act({ type: 'select', id });
  };

  const openAndShow = async (folder: string, name?: string) => {
    const id = await runtime.openSession(folder, name ? { name } : {});
    if (id) select(id);
  };

  const menuAction = (kind: PhoneMenuKind, target: TerminalSession, value?: string | null) => {
    switch (kind) {
      case 'rename':
        setPrompt({ kind: 'rename', sessionId: target.id, title: t('terminal.menu.renameSession'), initial: target.name, required: true });
        return;
      case 'subtitle':
        setPrompt({
          kind: 'subtitle',
          sessionId: target.id,
          title: t('terminal.menu.subtitleTitle'),
          description: t('terminal.menu.subtitleDescription'),
          placeholder: t('terminal.menu.subtitlePlaceholder'),
          confirmLabel: t('terminal.common.save'),
          initial: target.subtitle,
          required: false,
        });
        return;
      case 'color':
        runtime.setSessionColor(target.id, value ?? null);
        return;
      case 'pin':
        runtime.togglePinned(target.id);
        return;
      case 'up':
      case 'down':
        runtime.moveSessionBy(target.id, kind === 'up' ? -1 : 1);
        return;
      case 'clone':
        openAndShow(target.cwd).catch(warn);
        return;
      case 'launch':
        setLaunchFor(target);
        return;
      case 'directory':
        setPicker({ changeFolderOf: target.id });
        return;
      case 'copy':
        void copyText(target.cwd).then((copied) => toast(t(copied ? 'terminal.common.pathCopied' : 'terminal.common.copyFailed'), copied ? 'success' : 'warning'));
        return;
      case 'restart':
        runtime.restart(target.id).catch(warn);
        return;
      case 'close':
        select(target.id);
        setClosing({ id: target.id, busy: false });
        return;
    }
  };

  const confirmPrompt = async (text: string, request: Prompt) => {
    setPrompt(null);
    if (request.kind === 'rename') runtime.renameSession(request.sessionId, text);
    else if (request.kind === 'subtitle') runtime.setSessionSubtitle(request.sessionId, text);
    else if (request.kind === 'profile') {
      try {
        await invoke('agent_profile_create', { agent: request.agent, name: text });
        request.reload();
        const folder = (runtime.getSession(runtime.selectedId) ?? runtime.orderedSessions()[0])?.cwd;
        if (!folder) return;
        setAccountsOpen(false);
        await openAndShow(folder);
      } catch (error) {
        warn(error);
      }
    }
  };

  const confirmClose = async () => {
    if (!closing || closing.busy) return;
    setClosing({ ...closing, busy: true });
    try {
      await runtime.closeSession(closing.id);
      setClosing(null);
      if (!runtime.getSession(route.sessionId)) act({ type: 'reset' });
    } catch (error) {
      setClosing({ ...closing, busy: false });
      warn(error);
    }
  };

  const closingSession = closing ? runtime.getSession(closing.id) : null;
  const changing = picker?.changeFolderOf ? runtime.getSession(picker.changeFolderOf) : null;

  return (
    <div id="view-terminais" className={`view active phone-terminal phone-terminal--${pane}`}>
      <Toolbar
        runtime={runtime}
        pane={pane}
        session={session}
        path={route.path}
        reachable={reachable}
        heading={heading}
        onBack={() => act({ type: 'back' })}
        onAccounts={() => setAccountsOpen(true)}
        onNew={() => setPicker({ changeFolderOf: null })}
        onFiles={() => act({ type: 'files' })}
        onMenu={() => session && setMenuFor(session)}
      />
      {!reachable && (
        <p className="phone-terminal__notice" role="status">
          {t('terminal.common.desktopOnly')}
        </p>
      )}
      {pane === 'list' && (
        <ListPane
          runtime={runtime}
          hydrated={hydrated}
          reachable={reachable}
          query={query}
          locale={locale}
          onQuery={setQuery}
          onSelect={select}
          onMenu={setMenuFor}
          onNew={() => setPicker({ changeFolderOf: null })}
        />
      )}
      {pane === 'terminal' && session && <PhoneTerminalPane key={session.id} runtime={runtime} session={session} composerOpen={composerOpen} onComposer={setComposerOpen} />}
      {(pane === 'files' || pane === 'preview') && session && (
        <PhoneFilesPane ptyId={session.ptyId} folder={session.cwd} preview={pane === 'preview'} path={route.path} onPreview={(path) => act({ type: 'preview', path })} />
      )}
      {picker && (
        <FolderPicker
          onClose={() => setPicker(null)}
          {...(changing ? { startPath: changing.cwd, title: t('terminal.session.changeFolderTitle'), confirmLabel: t('terminal.menu.changeFolder') } : {})}
          onPick={(path, name) => {
            setPicker(null);
            if (changing) runtime.changeDirectory(changing.id, path).catch(warn);
            else openAndShow(path, name).catch(warn);
          }}
        />
      )}
      <PhoneSessionMenu session={menuFor} open={menuFor !== null} onClose={() => setMenuFor(null)} onAction={menuAction} />
      <ProfileLaunchDialog session={launchFor} open={launchFor !== null} onClose={() => setLaunchFor(null)} />
      <SmallDialog open={accountsOpen} title={t('terminal.profiles.title')} onCancel={() => setAccountsOpen(false)} actions={<Button onClick={() => setAccountsOpen(false)}>{t('terminal.phone.composer.close')}</Button>}>
        {accountsOpen && (
          <AgentProfilePicker
            onCreate={(agent, reload) =>
              setPrompt({
                kind: 'profile',
                agent,
                reload,
                title: t('terminal.profiles.createTitle'),
                description: t('terminal.profiles.createDescription'),
                required: true,
                confirmLabel: t('terminal.profiles.create'),
              })
            }
          />
        )}
      </SmallDialog>
      <TextPrompt request={prompt} onCancel={() => setPrompt(null)} onConfirm={(text, request) => void confirmPrompt(text, request)} />
      <SmallDialog
        open={closing !== null && closingSession !== null}
        title={t('terminal.phone.closeNamed', { name: closingSession?.name ?? '' })}
        onCancel={() => {
          if (!closing?.busy) setClosing(null);
        }}
        actions={
          <>
            <Button variant="text" color="inherit" autoFocus disabled={closing?.busy} onClick={() => setClosing(null)}>
              {t('terminal.common.cancel')}
            </Button>
            <Button variant="contained" color="error" disabled={closing?.busy} onClick={() => void confirmClose()}>
              {t(closing?.busy ? 'terminal.phone.closing' : 'terminal.menu.closeSession')}
            </Button>
          </>
        }
      >
        {t('terminal.phone.closeDescription')}
      </SmallDialog>
    </div>
  );
}

interface ToolbarProps {
  runtime: TerminalRuntime;
  pane: PhoneRoute['pane'];
  session: TerminalSession | null;
  path: string | null;
  reachable: boolean;
  heading: React.RefObject<HTMLHeadingElement | null>;
  onBack(): void;
  onAccounts(): void;
  onNew(): void;
  onFiles(): void;
  onMenu(): void;
}

const BACK_LABEL = { terminal: 'terminal.phone.backSessions', files: 'terminal.phone.backTerminal', preview: 'terminal.phone.backFiles' } as const;

function Toolbar({ runtime, pane, session, path, reachable, heading, onBack, onAccounts, onNew, onFiles, onMenu }: ToolbarProps) {
  const { t, locale } = useLocaleState();
  const count = runtime.getState().sessions.length;
  let title: string;
  let subtitle: React.ReactNode;
  if (pane === 'list' || !session) {
    title = t('terminal.phone.terminals');
    subtitle = count === 1 ? t('terminal.phone.sessionCountOne') : t('terminal.phone.sessionCountMany', { count: count.toLocaleString(locale) });
  } else if (pane === 'terminal') {
    const described = runtime.describe(session);
    const activity = runtime.activityOf(session);
    title = session.name;
    subtitle = (
      <span className={described.tone === 'busy' ? 'is-busy' : described.tone === 'bad' ? 'is-bad' : undefined}>
        <ActivityIndicator tone={activity.tone} animated={activity.animated} />
        {described.label}
      </span>
    );
  } else {
    title = pane === 'files' ? t('terminal.phone.files') : baseName(path ?? '');
    subtitle = session.name;
  }
  const running = session?.status === 'running';
  return (
    <header className="phone-terminal__toolbar">
      {pane !== 'list' && session && (
        <button type="button" className="phone-terminal__back" aria-label={t(BACK_LABEL[pane])} onClick={onBack}>
          <ArrowBackIosNewOutlined fontSize="inherit" />
        </button>
      )}
      <div className="phone-terminal__titles">
        <h1 ref={heading} className="phone-terminal__heading" tabIndex={-1}>
          {title}
        </h1>
        <p className="phone-terminal__subtitle">{subtitle}</p>
      </div>
      {(pane === 'list' || !session) && (
        <div className="phone-terminal__actions">
          <button type="button" className="phone-terminal__tool" aria-label={t('terminal.profiles.title')} title={t('terminal.profiles.title')} disabled={!reachable} onClick={onAccounts}>
            <ManageAccountsOutlined fontSize="inherit" />
          </button>
          <button type="button" className="phone-terminal__tool" aria-label={t('terminal.session.new')} title={t('terminal.session.new')} disabled={!reachable} onClick={onNew}>
            <AddOutlined fontSize="inherit" />
          </button>
        </div>
      )}
      {pane === 'terminal' && session && (
        <div className="phone-terminal__actions">
          <button
            type="button"
            className="phone-terminal__tool"
            aria-label={t('terminal.phone.sessionFiles')}
            title={t('terminal.phone.sessionFiles')}
            disabled={!runtime.supportsPhoneTerminal() || !running}
            onClick={onFiles}
          >
            <FolderOutlined fontSize="inherit" />
          </button>
          <button type="button" className="phone-terminal__tool" aria-label={t('terminal.session.actionsFor', { name: session.name })} onClick={onMenu}>
            <MoreHorizOutlined fontSize="inherit" />
          </button>
        </div>
      )}
    </header>
  );
}

interface ListPaneProps {
  runtime: TerminalRuntime;
  hydrated: boolean;
  reachable: boolean;
  query: string;
  locale: string;
  onQuery(text: string): void;
  onSelect(id: string): void;
  onMenu(session: TerminalSession): void;
  onNew(): void;
}

function ListPane({ runtime, hydrated, reachable, query, locale, onQuery, onSelect, onMenu, onNew }: ListPaneProps) {
  const { t } = useLocaleState();
  const sessions = runtime.orderedSessions();
  const matching = phoneMatches(sessions, query, locale);
  let body: React.ReactNode;
  if (!hydrated) {
    body = (
      <p className="phone-terminal__note" role="status">
        {t('terminal.phone.loadingSessions')}
      </p>
    );
  } else if (sessions.length === 0 && reachable) {
    body = (
      <section className="phone-terminal__empty">
        <h2 className="phone-terminal__empty-title">{t('terminal.session.noneOpen')}</h2>
        <p className="phone-terminal__empty-text">{t('terminal.phone.emptyDescription')}</p>
        <button type="button" className="btn btn-primary" onClick={onNew}>
          {t('terminal.session.new')}
        </button>
      </section>
    );
  } else if (matching.length === 0 && sessions.length > 0) {
    body = <p className="phone-terminal__note">{t('terminal.phone.noSessionsFound')}</p>;
  } else {
    body = (
      <div className="phone-terminal__cards" role="list" aria-label={t('terminal.phone.terminalSessions')}>
        {matching.map((session, index) => (
          <SessionCard key={session.id} session={session} order={index} touch selected={false} onSelect={onSelect} onMenu={(target) => onMenu(target)} />
        ))}
      </div>
    );
  }
  return (
    <div className="phone-terminal__list">
      <label className="phone-terminal__search">
        <span className="sr-only">{t('terminal.phone.searchSessions')}</span>
        <input type="search" value={query} placeholder={t('terminal.session.searchPlaceholder')} onChange={(event) => onQuery(event.target.value)} />
      </label>
      {body}
    </div>
  );
}
