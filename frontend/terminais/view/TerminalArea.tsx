// The place of a session's terminal in the work pane. It lends the runtime its host element while
// mounted, keeps the terminal fitted to it, takes dropped paths as typed input, offers copy and
// paste on a right click, and lays the find bar, the way back to the end of the output and the
// exit, error and disconnected banners over it.

import ContentCopyOutlined from '@mui/icons-material/ContentCopyOutlined';
import ContentPasteOutlined from '@mui/icons-material/ContentPasteOutlined';
import VerticalAlignBottomOutlined from '@mui/icons-material/VerticalAlignBottomOutlined';
import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { t } from '../../shared/locale';
import { onFileDrop, platform } from '../../shared/native';
import { labelPlatform, shortcutLabel } from '../../shared/ui/shortcut';
import type { TerminalRuntime, TerminalSession } from '../runtime';
import { messageOf } from '../workspace';
import { ContextMenu, anchorFromPointer, type MenuAnchor, type MenuItem } from './ContextMenu';
import { onPointerDrag, pointInside } from './drag';
import { FindBar } from './FindBar';
import { useTerminalClipboard } from './terminalClipboard';
import { bannerFor, type Banner } from './work-rules';

export interface TerminalAreaProps {
  runtime: TerminalRuntime;
  session: TerminalSession;
  findOpen: boolean;
  onCloseFind: () => void;
  onCloseSession: () => void;
  onChangeFolder: () => void;
}

// The dropped paths worth typing: the native side sends a list of strings, anything else is noise.
export function droppedPaths(payload: Readonly<Record<string, unknown>>): string[] {
  return Array.isArray(payload.paths) ? payload.paths.filter((path): path is string => typeof path === 'string' && path !== '') : [];
}

interface BannerViewProps {
  banner: Banner;
  onReopen: () => void;
  onCloseSession: () => void;
  onChangeFolder: () => void;
}

function BannerView({ banner, onReopen, onCloseSession, onChangeFolder }: BannerViewProps) {
  const close = (
    <button type="button" className="btn btn-sm btn-secondary terminais-banner__close" onClick={onCloseSession}>
      {t('terminal.work.closeSession')}
    </button>
  );
  switch (banner.kind) {
    case 'exited':
      return (
        <div className="terminais-banner terminais-banner--exited" role="status">
          <span className="terminais-banner__text">{banner.text}</span>
          <div className="terminais-banner__actions">
            <button type="button" className="btn btn-sm btn-primary terminais-banner__reopen" onClick={onReopen}>
              {t('terminal.common.reopen')}
            </button>
            {close}
          </div>
        </div>
      );
    case 'error':
      return (
        <div className="terminais-banner terminais-banner--error" role="alert">
          <span className="terminais-banner__text">{banner.text}</span>
          <div className="terminais-banner__actions">
            <button type="button" className="btn btn-sm btn-secondary terminais-banner__folder" onClick={onChangeFolder}>
              {t('terminal.work.changeFolder')}
            </button>
            {close}
          </div>
        </div>
      );
    case 'disconnected':
      return (
        <div className="terminais-banner terminais-banner--disconnected" role="status">
          <div className="terminais-banner__text">
            {banner.title && <strong className="terminais-banner__title">{banner.title}</strong>}
            <span>{banner.text}</span>
          </div>
          <div className="terminais-banner__actions">
            <button type="button" className="btn btn-sm btn-primary terminais-banner__reopen" onClick={onReopen}>
              {banner.action}
            </button>
          </div>
        </div>
      );
  }
}

export function TerminalArea({ runtime, session, findOpen, onCloseFind, onCloseSession, onChangeFolder }: TerminalAreaProps) {
  const area = useRef<HTMLDivElement>(null);
  const host = useRef<HTMLDivElement>(null);
  const [atEnd, setAtEnd] = useState(true);
  const [dropping, setDropping] = useState(false);
  const [menu, setMenu] = useState<{ anchor: MenuAnchor; items: MenuItem[] } | null>(null);
  const clipboard = useTerminalClipboard(runtime);
  const id = session.id;

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    runtime.hostTerminal(id, element);
    const observer = new ResizeObserver(() => runtime.fitAndResize(id));
    observer.observe(element);
    const stopTail = runtime.watchTail(id, ({ detached }) => setAtEnd(!detached));
    return () => {
      stopTail();
      observer.disconnect();
      runtime.releaseTerminal(id);
    };
  }, [runtime, id]);

  // The status is read when the drag or drop happens: a session that stopped meanwhile takes nothing.
  useEffect(
    () =>
      onPointerDrag((event) => {
        if (event.kind !== 'path') return;
        if (event.type === 'end' || event.type === 'cancel') {
          setDropping(false);
          return;
        }
        const over = session.status === 'running' && event.path !== null && pointInside(area.current, event.x, event.y);
        if (event.type === 'move') setDropping(over);
        else if (event.type === 'drop' && over && event.path !== null) runtime.insertPaths(id, [event.path]);
      }),
    [runtime, session, id],
  );

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let unmounted = false;
    onFileDrop((payload) => {
      if (payload.type !== 'drop' || session.status !== 'running') return;
      const position = payload.position;
      if (!position || !pointInside(area.current, position.x, position.y)) return;
      const paths = droppedPaths(payload);
      if (paths.length > 0) runtime.insertPaths(id, paths);
    }).then(
      (stop) => {
        if (unmounted) stop();
        else unlisten = stop;
      },
      (error: unknown) => console.error('[terminais] Arraste nativo indisponível:', error),
    );
    return () => {
      unmounted = true;
      unlisten?.();
    };
  }, [runtime, session, id]);

  const reopen = () => {
    runtime.reopen(id).catch((error: unknown) => runtime.emit({ type: 'error', message: messageOf(error) }));
  };
  const toEnd = () => {
    runtime.scrollToBottom(id);
    runtime.focusTerminal(id);
  };

  // The web engine's own menu never shows; this one holds what a terminal's menu holds.
  const openMenu = (event: MouseEvent) => {
    event.preventDefault();
    if (!host.current?.contains(event.target as Node)) return;
    // A program that takes the mouse gets the right button itself; Shift brings the menu, as in
    // other terminals.
    if (session.surface.mouseTracking() && !event.shiftKey) return;
    const keys = labelPlatform(platform().os);
    const running = session.status === 'running';
    const items: MenuItem[] = [
      {
        id: 'copy',
        label: t('terminal.menu.copy'),
        icon: <ContentCopyOutlined fontSize="inherit" />,
        hint: shortcutLabel('Mod+C', keys),
        disabled: session.surface.selection() === '',
        run: () => {
          clipboard.copy(session);
          runtime.focusTerminal(id);
        },
      },
      {
        id: 'paste',
        label: t('terminal.menu.paste'),
        icon: <ContentPasteOutlined fontSize="inherit" />,
        hint: shortcutLabel('Mod+V', keys),
        disabled: !running,
        run: () => {
          clipboard.paste(session);
          runtime.focusTerminal(id);
        },
      },
    ];
    setMenu({ anchor: anchorFromPointer(event), items });
  };

  const banner = bannerFor(session, runtime.alive(session));
  return (
    <div ref={area} className={`terminais-terminal${dropping ? ' is-dropping' : ''}`} onContextMenu={openMenu}>
      {findOpen && <FindBar runtime={runtime} session={session} onClose={onCloseFind} />}
      <div ref={host} className="terminais-terminal__host" />
      {!atEnd && session.status !== 'disconnected' && (
        <button type="button" className="btn btn-sm btn-secondary terminais-terminal__end" onClick={toEnd}>
          <VerticalAlignBottomOutlined fontSize="inherit" />
          {t('terminal.work.goToEnd')}
        </button>
      )}
      {banner && <BannerView banner={banner} onReopen={reopen} onCloseSession={onCloseSession} onChangeFolder={onChangeFolder} />}
      {dropping && (
        <div className="terminais-terminal__drop" aria-hidden="true">
          {t('terminal.work.dropPath')}
        </div>
      )}
      {menu && <ContextMenu anchor={menu.anchor} items={menu.items} label={t('terminal.menu.terminal')} onClose={() => setMenu(null)} />}
    </div>
  );
}
