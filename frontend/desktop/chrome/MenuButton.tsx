// The application menu behind the toolbar's last button, on Linux and Windows: the shell's
// commands and views with their shortcuts, in the anchored pop-up menu of the page.

import { useRef, useState } from 'react';
import MenuOutlined from '@mui/icons-material/MenuOutlined';
import { t } from '../../shared/locale';
import { ContextMenu, type MenuAnchor } from '../../terminais/view/ContextMenu';
import type { ShellActions } from '../actions';
import { entryOffered } from '../features';
import { toolbarMenuItems, type MenuView } from '../menu/items';
import type { ShortcutPlatform } from '../../shared/ui/shortcut';

// The press that closes the menu by landing outside it is on its way to the button: that click
// must not open the menu again.
const REOPEN_GUARD_MS = 250;
const BELOW_BUTTON_PX = 6;

export interface MenuButtonProps {
  actions: () => ShellActions;
  views: readonly MenuView[];
  platform: ShortcutPlatform;
}

export function MenuButton({ actions, views, platform }: MenuButtonProps) {
  const button = useRef<HTMLButtonElement>(null);
  const [anchor, setAnchor] = useState<MenuAnchor | null>(null);
  const closedAt = useRef(0);
  const label = t('desktop.menu.app');

  const close = () => {
    closedAt.current = performance.now();
    setAnchor(null);
  };
  const press = () => {
    if (closedAt.current !== 0 && performance.now() - closedAt.current < REOPEN_GUARD_MS) return;
    if (anchor) {
      close();
      return;
    }
    const box = button.current?.getBoundingClientRect();
    if (!box) return;
    setAnchor({ x: box.right, y: box.bottom + BELOW_BUTTON_PX, align: 'right' });
  };

  return (
    <>
      <button
        ref={button}
        type="button"
        className={anchor ? 'mac-tool mac-tool--menu is-open' : 'mac-tool mac-tool--menu'}
        title={label}
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={anchor !== null}
        onClick={press}
      >
        <MenuOutlined fontSize="inherit" />
      </button>
      <ContextMenu anchor={anchor} items={anchor ? toolbarMenuItems(actions, views, platform).filter(entryOffered) : []} onClose={close} label={label} className="mac-app-menu" />
    </>
  );
}
