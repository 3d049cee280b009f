// What the Terminals view does to a session at the user's word through a menu or a dialog: the
// session menu with its colour and agent-profile menus, renaming in place, the subtitle prompt,
// and the confirmation before closing a session that runs a program or has unsaved files.

import { useState, type ReactNode } from 'react';
import { openDocGraphTab } from '../../docgraph/open';
import { t } from '../../shared/locale';
import { invoke, platform } from '../../shared/native';
import { useToast } from '../../shared/ui';
import { labelPlatform } from '../../shared/ui/shortcut';
import type { TerminalRuntime, TerminalSession } from '../runtime';
import { callWorkspace, messageOf } from '../workspace';
import { readProfiles, type AgentProfileInfo } from './AgentProfilePicker';
import { copyText } from './clipboard';
import { ContextMenu, type MenuAnchor, type MenuItem } from './ContextMenu';
import { CloseSessionDialog, TextPrompt, type CloseSessionRequest, type TextPromptRequest } from './dialogs';
import { runningLabel } from './running';
import { colorMenuItems, profileMenuItems, sessionMenuItems, type SessionMenuActions } from './sessionMenus';
import type { MenuAnchor as CardMenuAnchor } from './SessionsPane';

type OpenMenu = { anchor: MenuAnchor; items: MenuItem[]; label?: string };
type SubtitlePrompt = TextPromptRequest & { sessionId: string };

const themeName = () => (document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light');
// A menu opened from another menu's entry opens once that one has closed.
const openMenuLater = (open: () => void) => window.setTimeout(open, 0);

export interface SessionDialogs {
  renamingId: string | null;
  startRename(session: TerminalSession): void;
  // Ends renaming: a text renames the session, null keeps its name.
  finishRename(text: string | null): void;
  openSessionMenu(session: TerminalSession, at: CardMenuAnchor): void;
  // Closes at once, or asks first when a program runs in the session or a file is unsaved.
  closeSession(session: TerminalSession): void;
  changeFolder(session: TerminalSession): void;
  // The open menu and dialogs, in the view's overlay place.
  element: ReactNode;
}

export function useSessionDialogs(runtime: TerminalRuntime, openSessionAt: (folder: string) => void): SessionDialogs {
  const toast = useToast();
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [renamingId, setRenamingId] = useState<string | null>(null);
  const [closeRequest, setCloseRequest] = useState<CloseSessionRequest | null>(null);
  const [prompt, setPrompt] = useState<SubtitlePrompt | null>(null);
  const warn = (error: unknown) => toast(messageOf(error), 'warning');

  const closeSession = (session: TerminalSession) => {
    const dirtyTabs = session.editor.tabs.filter((tab) => tab.dirty === true).length;
    const busy = session.status === 'running' && session.activity?.foreground != null;
    if (!busy && dirtyTabs === 0) {
      void runtime.closeSession(session.id);
      return;
    }
    // Only a program that runs is named; unsaved files alone are not "a process in execution".
    const running = busy ? runningLabel(runtime, session)?.text || t('terminal.session.processFallback') : null;
    setCloseRequest({ id: session.id, name: session.name, running, dirtyTabs });
  };

  const changeFolder = (session: TerminalSession) => {
    runtime.changeDirectory(session.id).catch(warn);
  };

  const openProfileMenu = async (session: TerminalSession, anchor: MenuAnchor) => {
    let profiles: AgentProfileInfo[];
    try {
      profiles = readProfiles(await invoke('agent_profiles'));
    } catch (error) {
      warn(error);
      return;
    }
    if (profiles.length === 0) {
      toast(t('terminal.profiles.none'), 'warning');
      return;
    }
    const launch = (profile: AgentProfileInfo) => {
      if (session.ptyId === null) {
        toast(t('terminal.session.terminalClosed'), 'warning');
        return;
      }
      invoke('pty_launch_agent', { id: session.ptyId, agent: profile.agent, profile: profile.id }).catch(warn);
    };
    setMenu({ anchor, items: profileMenuItems(profiles, launch), label: t('terminal.profiles.launchHere') });
  };

  const menuActions = (anchor: MenuAnchor): SessionMenuActions => ({
    rename: (session) => setRenamingId(session.id),
    editSubtitle: (session) =>
      setPrompt({
        sessionId: session.id,
        title: t('terminal.menu.subtitleTitle'),
        description: t('terminal.menu.subtitleDescription'),
        placeholder: t('terminal.menu.subtitlePlaceholder'),
        confirmLabel: t('terminal.common.save'),
        initial: session.subtitle,
        required: false,
      }),
    openColorMenu: (session) =>
      openMenuLater(() =>
        setMenu({
          anchor,
          items: colorMenuItems(session, themeName(), (color) => runtime.setSessionColor(session.id, color)),
          label: t('terminal.menu.sessionColor'),
        }),
      ),
    togglePinned: (session) => runtime.togglePinned(session.id),
    move: (session, delta) => runtime.moveSessionBy(session.id, delta),
    copyPath: (session) =>
      void copyText(session.cwd).then((copied) =>
        copied ? toast(t('terminal.common.pathCopied'), 'success') : toast(t('terminal.common.copyFailed'), 'warning'),
      ),
    revealFolder: (session) => callWorkspace('fs_reveal', { path: session.cwd }).catch(warn),
    openSessionHere: (session) => openSessionAt(session.cwd),
    openProfileMenu: (session) => openMenuLater(() => void openProfileMenu(session, anchor)),
    changeFolder,
    openDocGraph: (session) => openDocGraphTab(runtime, session.id),
    restart: (session) => runtime.restart(session.id).catch(warn),
    close: closeSession,
  });

  const openSessionMenu = (session: TerminalSession, at: CardMenuAnchor) => {
    if ('touch' in at) return;
    const anchor: MenuAnchor = { x: at.x, y: at.y, align: at.align, flipOffset: at.flipOffset ?? 0 };
    const state = {
      canMoveUp: runtime.canMoveSession(session.id, -1),
      canMoveDown: runtime.canMoveSession(session.id, 1),
      platform: labelPlatform(platform().os),
    };
    setMenu({ anchor, items: sessionMenuItems(session, state, menuActions(anchor)), label: t('terminal.session.actionsFor', { name: session.name }) });
  };

  const element = (
    <>
      {menu && <ContextMenu anchor={menu.anchor} items={menu.items} label={menu.label} onClose={() => setMenu(null)} />}
      <CloseSessionDialog
        request={closeRequest}
        onCancel={() => setCloseRequest(null)}
        onConfirm={(request) => {
          setCloseRequest(null);
          void runtime.closeSession(request.id);
        }}
      />
      <TextPrompt
        request={prompt}
        onCancel={() => setPrompt(null)}
        onConfirm={(text, request) => {
          setPrompt(null);
          runtime.setSessionSubtitle(request.sessionId, text);
        }}
      />
    </>
  );

  return {
    renamingId,
    startRename: (session) => setRenamingId(session.id),
    finishRename: (text) => {
      if (renamingId && text !== null) runtime.renameSession(renamingId, text);
      setRenamingId(null);
    },
    openSessionMenu,
    closeSession,
    changeFolder,
    element,
  };
}
