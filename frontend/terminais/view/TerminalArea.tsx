// The place of a session's terminal in the work pane. It lends the runtime its host element while
// mounted, keeps the terminal fitted to it, takes dropped paths as typed input, and lays the find
// bar, the way back to the end of the output and the exit, error and disconnected banners over it.

import VerticalAlignBottomOutlined from '@mui/icons-material/VerticalAlignBottomOutlined';
import { useEffect, useRef, useState } from 'react';
import { t } from '../../shared/locale';
import { onFileDrop } from '../../shared/native';
import type { TerminalRuntime, TerminalSession } from '../runtime';
import { messageOf } from '../runtime/link';
import { onPointerDrag, pointInside } from './drag';
import { FindBar, searchOf } from './FindBar';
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

  const banner = bannerFor(session, runtime.alive(session));
  return (
    <div ref={area} className={`terminais-terminal${dropping ? ' is-dropping' : ''}`}>
      {findOpen && searchOf(session) && <FindBar runtime={runtime} session={session} onClose={onCloseFind} />}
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
    </div>
  );
}
