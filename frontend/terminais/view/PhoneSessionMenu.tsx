// The phone's session menu: a small dialog with the session's actions, whose colour entry turns
// the body into the list of session colours.

import { useEffect, useState, type ReactNode } from 'react';
import AddBoxOutlined from '@mui/icons-material/AddBoxOutlined';
import ArrowDownwardOutlined from '@mui/icons-material/ArrowDownwardOutlined';
import ArrowUpwardOutlined from '@mui/icons-material/ArrowUpwardOutlined';
import CloseOutlined from '@mui/icons-material/CloseOutlined';
import ContentCopyOutlined from '@mui/icons-material/ContentCopyOutlined';
import DriveFileRenameOutline from '@mui/icons-material/DriveFileRenameOutline';
import FolderOpenOutlined from '@mui/icons-material/FolderOpenOutlined';
import PaletteOutlined from '@mui/icons-material/PaletteOutlined';
import PushPinOutlined from '@mui/icons-material/PushPinOutlined';
import RestartAltOutlined from '@mui/icons-material/RestartAltOutlined';
import ShortTextOutlined from '@mui/icons-material/ShortTextOutlined';
import SmartToyOutlined from '@mui/icons-material/SmartToyOutlined';
import { t } from '../../shared/locale';
import { SESSION_COLORS, terminalRuntime } from '../runtime';
import { CancelButton, SmallDialog } from './dialogs';
import { phoneMenuEntries, type CanMoveSession, type PhoneMenuKind, type PhoneMenuSession } from './phoneMenu';

export interface PhoneSessionMenuProps<S extends PhoneMenuSession> {
  session: S | null;
  open: boolean;
  onClose: () => void;
  // `value` is the chosen colour id (null for none) when `kind` is "color".
  onAction: (kind: PhoneMenuKind, session: S, value?: string | null) => void;
  // Whether the session can move by one place in its pin group; the page's runtime decides when absent.
  canMove?: CanMoveSession;
}

const ICONS: Readonly<Record<PhoneMenuKind, ReactNode>> = {
  rename: <DriveFileRenameOutline fontSize="inherit" />,
  subtitle: <ShortTextOutlined fontSize="inherit" />,
  color: <PaletteOutlined fontSize="inherit" />,
  pin: <PushPinOutlined fontSize="inherit" />,
  up: <ArrowUpwardOutlined fontSize="inherit" />,
  down: <ArrowDownwardOutlined fontSize="inherit" />,
  clone: <AddBoxOutlined fontSize="inherit" />,
  launch: <SmartToyOutlined fontSize="inherit" />,
  directory: <FolderOpenOutlined fontSize="inherit" />,
  copy: <ContentCopyOutlined fontSize="inherit" />,
  restart: <RestartAltOutlined fontSize="inherit" />,
  close: <CloseOutlined fontSize="inherit" />,
};

export function PhoneSessionMenu<S extends PhoneMenuSession>({ session, open, onClose, onAction, canMove }: PhoneSessionMenuProps<S>) {
  const [colors, setColors] = useState(false);
  // However the dialog closed, the next opening starts at the entry list.
  useEffect(() => {
    if (!open) setColors(false);
  }, [open]);
  if (!session) return null;

  const close = () => {
    setColors(false);
    onClose();
  };
  const act = (kind: PhoneMenuKind, value?: string | null) => {
    close();
    if (kind === 'color') onAction(kind, session, value ?? null);
    else onAction(kind, session);
  };
  const movable = canMove ?? ((id: string, delta: number) => terminalRuntime().canMoveSession(id, delta));

  return (
    <SmallDialog open={open} title={session.name} onCancel={close} actions={<CancelButton onCancel={close} />}>
      {colors ? (
        <div className="terminais-phonemenu" role="menu" aria-label={t('terminal.menu.sessionColor')}>
          {[null, ...SESSION_COLORS].map((color) => (
            <button key={color?.id ?? 'none'} type="button" role="menuitem" className="terminais-menu__item" onClick={() => act('color', color?.id ?? null)}>
              <span className={color ? 'terminais-phonemenu__swatch' : 'terminais-phonemenu__swatch is-empty'} style={color ? { background: color.dark } : undefined} aria-hidden="true" />
              <span className="terminais-menu__label">{color ? t(`terminal.color.${color.id}`) : t('terminal.menu.noColor')}</span>
            </button>
          ))}
        </div>
      ) : (
        <div className="terminais-phonemenu" role="menu" aria-label={t('terminal.session.actionsFor', { name: session.name })}>
          {phoneMenuEntries(session, movable).map((entry) => (
            <button
              key={entry.kind}
              type="button"
              role="menuitem"
              className={entry.danger ? 'terminais-menu__item is-danger' : 'terminais-menu__item'}
              disabled={entry.disabled === true}
              title={entry.hint}
              onClick={() => (entry.kind === 'color' ? setColors(true) : act(entry.kind))}
            >
              <span className="terminais-menu__icon" aria-hidden="true">
                {ICONS[entry.kind]}
              </span>
              <span className="terminais-menu__label">{entry.label}</span>
            </button>
          ))}
        </div>
      )}
    </SmallDialog>
  );
}
