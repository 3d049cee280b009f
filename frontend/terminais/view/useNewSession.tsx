// Opening a new session from the Terminals view: the toolbar's new-session button, which lives in
// the desktop shell's slot when the shell has one, and the folder picker it opens under itself.

import AddOutlined from '@mui/icons-material/AddOutlined';
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { t } from '../../shared/locale';
import { hasBridge, platform } from '../../shared/native';
import { useToast } from '../../shared/ui';
import { labelPlatform, shortcutLabel } from '../../shared/ui/shortcut';
import type { TerminalRuntime } from '../runtime';
import { messageOf } from '../workspace';
import { FolderPicker, type PickerAnchor } from './FolderPicker';
import { NEW_SESSION_SHORTCUT } from './shortcuts';

// Where the folder picker opens when the toolbar button cannot be measured.
const PICKER_FALLBACK = { top: 52, right: 16 };

export interface NewSession {
  // Whether sessions can be opened here: on the desktop window, or in the demo.
  available: boolean;
  open(): void;
  openAt(folder: string, name?: string): void;
  // The toolbar button, in the shell's slot; null without one.
  toolbar: ReactNode;
  // The folder picker while it is open.
  picker: ReactNode;
}

function useToolbarSlot(): HTMLElement | null {
  const [slot, setSlot] = useState<HTMLElement | null>(null);
  useLayoutEffect(() => setSlot(document.getElementById('mac-toolbar-slot')), []);
  return slot;
}

export function useNewSession(runtime: TerminalRuntime): NewSession {
  const toast = useToast();
  const slot = useToolbarSlot();
  const button = useRef<HTMLButtonElement>(null);
  const [anchor, setAnchor] = useState<PickerAnchor | null>(null);
  const available = hasBridge() || runtime.isDemo();
  const warn = (error: unknown) => toast(messageOf(error), 'warning');

  const open = () => {
    if (!available) {
      toast(t('terminal.common.desktopOnly'), 'warning');
      return;
    }
    const box = button.current?.getBoundingClientRect();
    const measured = box && box.width > 0 ? { top: box.bottom, right: box.right } : null;
    setAnchor(measured ?? { top: PICKER_FALLBACK.top, right: window.innerWidth - PICKER_FALLBACK.right });
  };

  const openAt = (folder: string, name?: string) => {
    runtime.openSession(folder, { name }).catch(warn);
  };

  const toolbar =
    slot &&
    createPortal(
      <button
        ref={button}
        type="button"
        className="mac-tool terminais-toolbar__new"
        aria-label={t('terminal.session.new')}
        title={t('terminal.session.openFolderShortcut', { shortcut: shortcutLabel(NEW_SESSION_SHORTCUT, labelPlatform(platform().os)) })}
        disabled={!available}
        onClick={open}
      >
        <AddOutlined fontSize="inherit" />
      </button>,
      slot,
    );

  const picker = anchor && (
    <FolderPicker
      anchor={anchor}
      onClose={() => setAnchor(null)}
      onPick={(path, name) => {
        setAnchor(null);
        openAt(path, name);
      }}
      onBrowse={(name) => {
        setAnchor(null);
        runtime.pickAndOpen(undefined, { name }).catch(warn);
      }}
    />
  );

  return { available, open, openAt, toolbar, picker };
}
