// The anchored menu of the desktop page: entries, separators and colour swatch groups, placed
// inside the window and driven by the keyboard while it is open.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useLocaleState } from '../../shared/locale/react';
import { carries } from '../../shared/native';
import { moveHighlight, offeredItems, placeMenu, type MenuDirection } from './menuModel';

export interface MenuSeparator {
  separator: true;
}

export interface MenuSwatch {
  id: string;
  label: string;
  color: string;
  current: boolean;
  run: () => void;
}

export interface MenuSwatchGroup {
  id?: string;
  label?: string;
  swatches: readonly MenuSwatch[];
}

export interface MenuEntry {
  id?: string;
  label: string;
  icon?: ReactNode;
  hint?: string;
  disabled?: boolean;
  danger?: boolean;
  // The native command the entry runs: left out while the build does not carry it.
  command?: string;
  run: () => void;
}

export type MenuItem = MenuEntry | MenuSwatchGroup | MenuSeparator;

export interface MenuAnchor {
  x: number;
  y: number;
  align: 'left' | 'right';
  flipOffset?: number;
}

export interface ContextMenuProps {
  anchor: MenuAnchor | null;
  items: readonly (MenuItem | null | undefined | false)[];
  onClose: () => void;
  label?: string;
  // Added to the menu's own class, for a menu that needs a look of its own.
  className?: string;
}

export function anchorFromPointer(event: { clientX: number; clientY: number }): MenuAnchor {
  return { x: event.clientX, y: event.clientY, align: 'left', flipOffset: 0 };
}

const FOCUS_DELAY_MS = 10;
const ARROWS: Readonly<Record<string, MenuDirection>> = { ArrowDown: 'down', ArrowUp: 'up', ArrowLeft: 'left', ArrowRight: 'right' };

const isSeparator = (item: MenuItem): item is MenuSeparator => 'separator' in item && item.separator === true;
const isSwatchGroup = (item: MenuItem): item is MenuSwatchGroup => 'swatches' in item;

type Choice = { swatch: false; entry: MenuEntry } | { swatch: true; entry: MenuSwatch };

export function ContextMenu(props: ContextMenuProps) {
  if (!props.anchor) return null;
  return <OpenMenu {...props} anchor={props.anchor} />;
}

function OpenMenu({ anchor, items, onClose, label, className }: ContextMenuProps & { anchor: MenuAnchor }) {
  const { t } = useLocaleState();
  const menu = useRef<HTMLDivElement>(null);
  const [highlight, setHighlight] = useState(-1);
  const [spot, setSpot] = useState<{ x: number; y: number } | null>(null);
  const shown = useMemo(() => offeredItems(items.filter((item): item is MenuItem => Boolean(item)), carries), [items]);
  const choices = useMemo(
    () =>
      shown.flatMap((item): Choice[] => {
        if (isSeparator(item)) return [];
        if (isSwatchGroup(item)) return item.swatches.map((swatch) => ({ swatch: true, entry: swatch }));
        return [{ swatch: false, entry: item }];
      }),
    [shown],
  );

  // Everything the window listeners read, current on every drawing.
  const live = useRef({ choices, highlight, onClose });
  live.current = { choices, highlight, onClose };

  // Reads only `live`, so the window listener's copy from the first drawing stays right.
  const choose = (choice: Choice | undefined) => {
    if (!choice || (!choice.swatch && choice.entry.disabled)) return;
    live.current.onClose();
    choice.entry.run();
  };

  const { x, y, align, flipOffset } = anchor;
  useLayoutEffect(() => {
    const element = menu.current;
    if (!element) return;
    // Measured at the top left corner: near the right edge a fixed box would shrink to the room
    // left there and report a narrower menu than the one that gets placed.
    element.style.left = '0px';
    element.style.top = '0px';
    const box = element.getBoundingClientRect();
    const placed = placeMenu({ x, y, align, flipOffset }, { width: box.width, height: box.height }, { width: window.innerWidth, height: window.innerHeight });
    // Written here as well: when the place is the one the menu already had, drawing again
    // leaves the element's style as it is, at the corner it was measured in.
    element.style.left = `${placed.x}px`;
    element.style.top = `${placed.y}px`;
    setSpot(placed);
    setHighlight(-1);
  }, [x, y, align, flipOffset]);

  useEffect(() => {
    const timer = setTimeout(() => menu.current?.focus({ preventScroll: true }), FOCUS_DELAY_MS);
    const outside = (event: Event) => {
      if (!(event.target instanceof Node) || !menu.current?.contains(event.target)) live.current.onClose();
    };
    const resized = () => live.current.onClose();
    const key = (event: KeyboardEvent) => {
      const direction = ARROWS[event.key];
      if (event.key === 'Escape') {
        live.current.onClose();
      } else if (direction) {
        const { choices, highlight } = live.current;
        setHighlight(moveHighlight(choices.map((choice) => choice.swatch), highlight, direction));
      } else if (event.key === 'Enter') {
        const { choices, highlight } = live.current;
        choose(choices[highlight]);
      } else {
        return;
      }
      // Keys the menu answers go no further: the terminal under it must not see them.
      event.preventDefault();
      event.stopImmediatePropagation();
    };
    document.addEventListener('mousedown', outside, true);
    document.addEventListener('wheel', outside, true);
    window.addEventListener('resize', resized);
    window.addEventListener('keydown', key, true);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('mousedown', outside, true);
      document.removeEventListener('wheel', outside, true);
      window.removeEventListener('resize', resized);
      window.removeEventListener('keydown', key, true);
    };
  }, []);

  const style: CSSProperties = spot ? { left: spot.x, top: spot.y } : { left: 0, top: 0, visibility: 'hidden' };
  let position = 0;
  return createPortal(
    <div ref={menu} className={className ? `terminais-menu ${className}` : 'terminais-menu'} role="menu" aria-label={label ?? t('terminal.common.actions')} tabIndex={-1} style={style}>
      {shown.map((item, index) => {
        if (isSeparator(item)) return <div key={`separator-${index}`} className="terminais-menu__separator" role="separator" />;
        if (isSwatchGroup(item)) {
          return (
            <div key={item.id ?? `swatches-${index}`} className="terminais-menu__swatches" role="group" aria-label={item.label ?? t('terminal.common.colors')}>
              {item.swatches.map((swatch) => {
                const at = position++;
                const classes = ['terminais-menu__swatchbtn', at === highlight && 'is-active', swatch.current && 'is-current'].filter(Boolean).join(' ');
                return (
                  <button
                    key={swatch.id}
                    type="button"
                    role="menuitemradio"
                    aria-checked={swatch.current}
                    aria-label={swatch.label}
                    title={swatch.current ? `${swatch.label}, ${t('terminal.common.current')}` : swatch.label}
                    className={classes}
                    style={{ '--swatch': swatch.color } as CSSProperties}
                    tabIndex={-1}
                    onMouseEnter={() => setHighlight(at)}
                    onClick={() => choose({ swatch: true, entry: swatch })}
                  />
                );
              })}
            </div>
          );
        }
        const at = position++;
        const classes = ['terminais-menu__item', at === highlight && 'is-active', item.danger && 'is-danger', item.disabled && 'is-disabled'].filter(Boolean).join(' ');
        return (
          <button
            key={item.id ?? `entry-${index}`}
            type="button"
            role="menuitem"
            aria-disabled={item.disabled === true}
            className={classes}
            tabIndex={-1}
            onMouseEnter={() => setHighlight(at)}
            onClick={() => choose({ swatch: false, entry: item })}
          >
            <span className="terminais-menu__icon" aria-hidden="true">
              {item.icon}
            </span>
            <span className="terminais-menu__label">{item.label}</span>
            {item.hint !== undefined && <span className="terminais-menu__hint">{item.hint}</span>}
          </button>
        );
      })}
    </div>,
    document.body,
  );
}
